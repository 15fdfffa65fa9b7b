#pragma once

// What the device worker's host asks of the browser side: run a relay session for a bot, probe the
// extension, and stop the relay that holds the extension (the emergency stop).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chrome_extension/relay_connect.h"
#include "core/clock.h"

namespace quorval::chrome_extension {

inline constexpr auto kEmergencyRelayWait = std::chrono::seconds(5);

enum class BrowserFailureKind : std::uint8_t { needs_chrome = 0, busy = 1, refused = 2, failed = 3 };

struct BrowserFailure {
  std::string message;  // the relay connect's sentence, unchanged
  BrowserFailureKind kind = BrowserFailureKind::failed;
};

// The kind of a relay connect's sentence: the extension missing or too old (needs_chrome), Chrome or
// the extension held by something else (busy), the request itself refused (refused), anything else.
BrowserFailureKind browser_failure_kind(std::string_view sentence);

// The relay connect for a bot's session.
boost::asio::awaitable<std::expected<RelayAttachment, BrowserFailure>> dispatch_browser_task(
    RelayRuntime runtime, RelayConnectRequest request);

struct ExtensionProbe {
  bool connected = false;          // a live bridge connection
  bool background_leases = false;  // it accepts background leases
  bool recording = false;          // a teach recording is held
};

// Sends "bridge.hello" only when the hello cache does not know the live connection.
boost::asio::awaitable<ExtensionProbe> probe_extension_capability(ChromeExtensionState& state,
                                                                  core::Clock& clock);

// Asks the relay of the extension's current lease to stop and waits at most 5 s for its end.
boost::asio::awaitable<void> stop_extension_relay(ChromeExtensionState& state, core::Clock& clock);

}  // namespace quorval::chrome_extension
