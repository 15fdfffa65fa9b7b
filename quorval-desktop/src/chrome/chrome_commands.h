#pragma once

// Bodies of the Chrome remote-debugging commands.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chrome/chrome_state.h"
#include "chrome/chrome_transport_gate.h"
#include "chrome_extension/chrome_extension_state.h"
#include "command_result.h"

namespace quorval::chrome {

CommandResult chrome_status();
boost::asio::awaitable<CommandResult> chrome_disconnect(ChromeState& state, std::string session_id);
boost::asio::awaitable<CommandResult> chrome_connect(
    ChromeState& state, chrome_extension::ChromeExtensionState& extension, ChromeTransportGate& gate,
    std::string session_id, std::string relay_url, std::string ticket, std::string origin,
    std::optional<std::vector<std::string>> allowed_origins, std::optional<bool> allow_navigation);

}  // namespace quorval::chrome
