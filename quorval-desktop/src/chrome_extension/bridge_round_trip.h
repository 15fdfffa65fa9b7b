#pragma once

// The caller's side of an extension command: hand one command to the live connection and wait for the
// reply with the same `id`. Any number of calls may be in flight at once, from any task.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chrome_extension/bridge_state.h"
#include "core/clock.h"
#include "core/json_value.h"

namespace quorval::chrome_extension {

inline constexpr std::string_view kChromeConnecting =
    "Chrome is connecting. Enable Plavex in the Quorval extension settings if needed.";
inline constexpr std::string_view kCommandTimedOut =
    "Extension command timed out. Inspect current state before retrying any write.";
// The command never left the desktop: the connection's channel stayed full until the deadline.
inline constexpr std::string_view kCommandNotQueued =
    "The Quorval extension is not taking commands right now. Nothing was sent; try again.";
inline constexpr auto kExtensionCommandTimeout = std::chrono::seconds(35);

// 64 characters drawn uniformly from A-Z, a-z and 0-9.
std::string new_request_id();

// {"id", "method", "params"} with a fresh id; `params` {} when null.
core::JsonValue extension_command(std::string_view method,
                                  core::JsonValue params = core::JsonValue::object());

// Sends `command` (the caller puts in the `id`) and returns the extension's whole reply frame (an
// `error` inside it is a delivered reply), or one sentence: no live connection, the connection gone,
// the connection's own refusal, no room in the connection's channel or no reply within `timeout`.
// The time-out covers the whole call, the wait for room in a full channel included. `clock` measures
// it.
boost::asio::awaitable<ExtensionReply> send_extension_command(
    ExtensionBridgeState& state, core::JsonValue command, core::Clock& clock,
    core::Duration timeout = kExtensionCommandTimeout);

// How long an undo may take before it is given up: it is sent once, and its answer changes nothing.
inline constexpr auto kUndoCommandTimeout = std::chrono::seconds(10);

// A command that starts something in the extension, with the command that undoes it. When the
// start's answer is lost (no reply in time, or the connection went after the command was queued),
// the extension may have started it all the same: the undo is sent, so nothing keeps running there
// that the desktop does not know of. The result is the start's, as send_extension_command gives it.
// Every command that starts something goes through here.
boost::asio::awaitable<ExtensionReply> send_extension_start(ExtensionBridgeState& state, core::JsonValue command,
                                                            core::JsonValue undo, core::Clock& clock,
                                                            core::Duration timeout = kExtensionCommandTimeout);

// Sends `undo` once (a fresh id), waiting at most kUndoCommandTimeout; its answer is dropped. For a
// start that was answered but cannot be used (an incompatible reply).
boost::asio::awaitable<void> send_extension_undo(ExtensionBridgeState& state, core::JsonValue undo,
                                                 core::Clock& clock);

}  // namespace quorval::chrome_extension
