#pragma once

// The extension relay connect: the one operation that lends the user's browser extension to a relay
// session of the service. It takes the transport gate, checks the request, refreshes the bridge,
// takes the relay slot, makes sure no other relay or recording holds the extension, acquires the
// extension's lease with "lease.acquire", starts the relay pump and waits until the service reports
// the relay ready. Two entries run it: the command of the web interface (interactive, no bot) and the
// device worker's browser task (a bot, maybe in the background).
//
// Lock order: the transport gate; the relay slot (held from its try to the end, also through the
// yield and readiness waits); then one brief lock at a time (lease record, recording slot, command
// sender, hello cache, activity store, lease record again, and on failure the accept task, the
// connection stop signal and the command sender). Abandoned at any await, the operation releases
// what it holds; a pump already started keeps running.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "chrome_extension/bridge_connection.h"
#include "chrome_extension/bridge_state.h"
#include "config/settings.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "shell/app.h"

namespace quorval::chrome {
struct ChromeState;
struct ChromeTransportGate;
}  // namespace quorval::chrome

namespace quorval::chrome_extension {

class ChromeExtensionState;

inline constexpr std::string_view kRelaySlotBusy = "Chrome connection is already in progress";
inline constexpr std::string_view kExtensionOwned =
    "Another Plavex task owns the extension. Disconnect it first.";
inline constexpr std::string_view kRecordingHoldsExtension =
    "Quorval is learning a task in Chrome. Stop or discard the recording first.";
inline constexpr std::string_view kBackgroundUnsupported =
    "Update the Quorval extension in Chrome so bots can work in the background.";
inline constexpr std::string_view kScopeRejected = "Extension task scope rejected";
inline constexpr std::string_view kExtensionIncompatible =
    "Extension protocol or capabilities are incompatible with this desktop build.";
inline constexpr std::string_view kRelayNotReady =
    "Extension relay failed before readiness. Wait for Chrome to reconnect automatically and try again.";

inline constexpr auto kYieldWait = std::chrono::seconds(40);
inline constexpr auto kBridgeHelloTimeout = std::chrono::seconds(5);
inline constexpr auto kRelayReadyTimeout = std::chrono::seconds(30);
inline constexpr std::uint64_t kBackgroundLeaseTtlSeconds = 120;

// The bot a background lease names.
struct Owner {
  std::string bot_id;
  std::string bot_name;
};

struct RelayConnectRequest {
  std::string session_id;  // also the lease's task id
  std::string relay_url;
  std::string ticket;
  std::vector<std::string> origins;  // the website scope
  std::optional<std::string> task_profile;
  std::optional<Owner> owner;
  bool allow_navigation = false;
  bool background = false;
};

// What the relay connect and its pump run with: the three state objects, time, task spawning,
// the bridge refresh and events to the web interface.
struct RelayRuntime {
  std::shared_ptr<ChromeExtensionState> extension;
  std::shared_ptr<chrome::ChromeState> chrome;
  std::shared_ptr<chrome::ChromeTransportGate> gate;
  std::shared_ptr<core::Clock> clock;
  std::function<core::TaskHandle<void>(boost::asio::awaitable<void>)> spawn;
  // The refresh, not forced; its sentence is the connect's error.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> refresh_bridge;
  BridgeEventSink emit;                            // empty: no events
  std::shared_ptr<boost::asio::ssl::context> tls;  // empty: the system's trust
  std::string service_domain = std::string(config::kProductDomain);
};

// The program's: its registered state objects (their absence is a programming error and throws),
// its runtime and clock, the real bridge refresh and events to every page. Holds the app weakly.
RelayRuntime relay_runtime(const shell::AppHandle& app);

enum class BridgeHelloAnswer { no_live_connection, supported, not_supported };

// Whether the connected extension accepts background leases; asks "bridge.hello" (5 s at most)
// only when the hello cache does not name the live connection. A time-out or failed send answers
// not supported and leaves the cache as it was.
boost::asio::awaitable<BridgeHelloAnswer> bridge_hello(ExtensionBridgeState& state, core::Clock& clock);

// A fresh attachment for the session: run state 0, end reason 255, no write in flight.
RelayAttachment prepare_relay_connection(std::string session_id, bool background);

// The relay's attachment once the service reported it ready, or one sentence.
boost::asio::awaitable<std::expected<RelayAttachment, std::string>> connect_extension_relay(
    RelayRuntime runtime, RelayConnectRequest request);

}  // namespace quorval::chrome_extension
