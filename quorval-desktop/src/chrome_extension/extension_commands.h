#pragma once

// Bodies of the extension commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chrome_extension/chrome_extension_state.h"
#include "core/command_result.h"
#include "shell/app.h"

namespace quorval::chrome_extension {

using shell::AppHandle;
using Strings = std::vector<std::string>;
template <class T>
using Task = boost::asio::awaitable<T>;

Task<core::CommandResult> chrome_extension_status(AppHandle app, ChromeExtensionState& state);
Task<core::CommandResult> chrome_extension_setup(AppHandle app, ChromeExtensionState& state);
Task<core::CommandResult> chrome_extension_open_settings(AppHandle app, ChromeExtensionState& state,
                                                         std::optional<Strings> origins);
Task<core::CommandResult> chrome_extension_connect(AppHandle app, std::string session_id,
                                                   std::string relay_url, std::string ticket,
                                                   std::string origin, std::optional<Strings> allowed_origins,
                                                   std::optional<bool> allow_navigation,
                                                   std::optional<std::string> task_profile);
Task<core::CommandResult> chrome_extension_disconnect(AppHandle app, ChromeExtensionState& state,
                                                      std::string session_id);
Task<core::CommandResult> chrome_extension_preview(ChromeExtensionState& state, std::string session_id);
Task<core::CommandResult> chrome_extension_record_start(AppHandle app, ChromeExtensionState& state,
                                                        Strings origins,
                                                        std::optional<std::uint64_t> max_duration_ms,
                                                        std::optional<std::string> recording_id);
Task<core::CommandResult> chrome_extension_record_status(AppHandle app, ChromeExtensionState& state);
Task<core::CommandResult> chrome_extension_record_mark(AppHandle app, ChromeExtensionState& state,
                                                       std::string kind, std::optional<std::string> text);
Task<core::CommandResult> chrome_extension_record_stop(AppHandle app, ChromeExtensionState& state,
                                                       bool discard);
Task<core::CommandResult> chrome_extension_record_scrub(AppHandle app, ChromeExtensionState& state,
                                                        Strings texts);

}  // namespace quorval::chrome_extension
