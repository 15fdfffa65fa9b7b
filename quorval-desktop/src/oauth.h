#pragma once

// The OAuth loopback sign-in: its operations and the bodies of its commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "command_result.h"
#include "oauth_state.h"

namespace quorval::oauth {

// Opens the loopback listener for a sign-in with `purpose`; its port, or an error sentence.
std::expected<std::uint16_t, std::string> start(OauthState& state, std::optional<std::string> purpose);
// Sets the cancel flag; the waits end on it. Touches nothing else.
void cancel(OauthState& state);

boost::asio::awaitable<CommandResult> oauth_wait(OauthState& state);
boost::asio::awaitable<CommandResult> oauth_wait_redirect(OauthState& state);
boost::asio::awaitable<CommandResult> oauth_exchange(std::string code, std::string code_verifier,
                                                     std::string redirect_uri, std::string client_id,
                                                     std::string client_secret);

}  // namespace quorval::oauth
