#pragma once

// Starting and tearing down the loopback bridge for one extension id.
//
// A start for the id that the running bridge already serves does nothing, so the token and the port
// stay the same across repeated refreshes. Any other start builds a new bridge (listener, token,
// manifest, registration, connection file, accept loop) and ends the previous one: its accept loop is
// aborted, its live connection told to stop, its token stops matching. The teardown takes the bridge
// back to no running bridge and deletes the connection file.
//
// Lock order: the accept task slot, then the bridge setup lock, then one field lock at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chrome_extension/bridge_connection.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/native_host.h"
#include "core/json_value.h"
#include "core/runtime.h"
#include "shell/app.h"

namespace quorval::chrome_extension {

// What a bridge start runs with. Copied into the accept loop.
struct BridgeContext {
  std::shared_ptr<NativeHostPlatform> platform;
  BridgeRuntime runtime;
  // Starts the accept loop as a task of its own; core::spawn on runtime.executor when empty.
  std::function<core::TaskHandle<void>(boost::asio::awaitable<void>)> spawn;
};

// The program's context: the Linux platform, the app's runtime and clock, events to the app's pages.
// Holds the app weakly, so the accept loop never keeps it alive.
BridgeContext bridge_context(const shell::AppHandle& app);

// Makes the bridge ready for `extension_id`; success, or one sentence. Nothing is logged here.
boost::asio::awaitable<std::expected<void, std::string>> start_chrome_bridge(ChromeExtensionState& state,
                                                                             BridgeContext context,
                                                                             std::string extension_id);
boost::asio::awaitable<std::expected<void, std::string>> start_chrome_bridge(shell::AppHandle app,
                                                                             ChromeExtensionState& state,
                                                                             std::string extension_id);

// Ends the running bridge, if any: clears the accepting flag, aborts the accept loop, ends the live
// connection, clears the token and the extension id, empties the activity store and deletes the
// connection file (errors ignored). Leaves the manifest and its registration in place. Cannot fail.
boost::asio::awaitable<void> tear_down_chrome_bridge(ChromeExtensionState& state,
                                                     NativeHostPlatform& platform);

// Whether the bridge is configured: the accept task slot holds a loop that has not finished.
boost::asio::awaitable<bool> is_bridge_configured(ChromeExtensionState& state);
// Whether an extension connection is live: the connection sender is there and its channel open.
boost::asio::awaitable<bool> is_bridge_connected(ExtensionBridgeState& state);

// Whether the extension's hello `capabilities` allow a relay for `task_profile`.
bool supports_reviewed_profile(const core::JsonValue& capabilities,
                               const std::optional<std::string>& task_profile);

// An error of the browser-session side: one sentence and its kind (0 needs_chrome, 1 busy, 2 refused,
// 3 failed).
struct BrowserSessionError {
  std::string message;
  std::uint8_t kind = 3;
};

using RelayConnectionGuard = core::AsyncMutex<std::optional<RelayConnection>>::Guard;

// The guard of a try of the relay connection lock, or "Chrome connection is already in progress"
// (busy) when the try found it held.
std::expected<RelayConnectionGuard, BrowserSessionError> connection_in_progress_error(
    std::optional<RelayConnectionGuard> guard);

}  // namespace quorval::chrome_extension
