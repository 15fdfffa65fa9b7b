#pragma once

// Bodies of the Chrome remote-debugging commands.
//
// `chrome_connect` answers null once the session is connected and the service has said it is
// ready; every refusal and failure is one sentence, after releasing what the attempt took.
// `chrome_disconnect` answers null, also when there was nothing to end or another session's
// connection was left running. `chrome_status` never connects and never fails.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chrome/chrome_state.h"
#include "chrome/chrome_transport_gate.h"
#include "chrome_extension/chrome_extension_state.h"
#include "core/command_result.h"
#include "shell/app.h"

namespace quorval::chrome {

core::CommandResult chrome_status(ChromeState& state);
boost::asio::awaitable<core::CommandResult> chrome_disconnect(ChromeState& state, std::string session_id);
boost::asio::awaitable<core::CommandResult> chrome_connect(
    shell::AppHandle app, ChromeState& state, chrome_extension::ChromeExtensionState& extension,
    ChromeTransportGate& gate, std::string session_id, std::string relay_url, std::string ticket,
    std::string origin, std::optional<std::vector<std::string>> allowed_origins,
    std::optional<bool> allow_navigation);

}  // namespace quorval::chrome
