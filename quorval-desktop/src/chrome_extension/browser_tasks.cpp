#include "chrome_extension/browser_tasks.h"

#include <array>

#include "chrome/chrome_transport_gate.h"
#include "chrome_extension/bridge_round_trip.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/relay_pump.h"
#include "chrome_extension/teach_recording.h"
#include "chrome_extension/website_scope.h"

namespace quorval::chrome_extension {

namespace asio = boost::asio;

BrowserFailureKind browser_failure_kind(std::string_view sentence) {
  const std::array<std::string_view, 2> needs_chrome = {kBackgroundUnsupported, kChromeConnecting};
  const std::array<std::string_view, 5> busy = {chrome::kConnectInProgress, chrome::kOtherTransportLive,
                                                kRelaySlotBusy, kExtensionOwned, kRecordingHoldsExtension};
  const std::array<std::string_view, 5> refused = {kInvalidRelayUrl, kInvalidRelayDestination,
                                                   kInvalidRelayTicket, kInvalidWebsiteScope,
                                                   kUnsupportedTaskProfile};
  for (auto s : needs_chrome)
    if (sentence == s) return BrowserFailureKind::needs_chrome;
  for (auto s : busy)
    if (sentence == s) return BrowserFailureKind::busy;
  for (auto s : refused)
    if (sentence == s) return BrowserFailureKind::refused;
  return BrowserFailureKind::failed;
}

asio::awaitable<std::expected<RelayAttachment, BrowserFailure>> dispatch_browser_task(
    RelayRuntime runtime, RelayConnectRequest request) {
  auto connecting = connect_extension_relay(std::move(runtime), std::move(request));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    auto kind = browser_failure_kind(connected.error());
    co_return std::unexpected(BrowserFailure{std::move(connected.error()), kind});
  }
  co_return std::move(*connected);
}

asio::awaitable<ExtensionProbe> probe_extension_capability(ChromeExtensionState& state, core::Clock& clock) {
  ExtensionProbe probe;
  auto recording = is_recording_active(state);
  probe.recording = co_await std::move(recording);
  auto asking = bridge_hello(*state.bridge, clock);
  auto hello = co_await std::move(asking);
  probe.connected = hello != BridgeHelloAnswer::no_live_connection;
  probe.background_leases = hello == BridgeHelloAnswer::supported;
  co_return probe;
}

asio::awaitable<void> stop_extension_relay(ChromeExtensionState& state, core::Clock& clock) {
  std::optional<RelayAttachment> relay;
  {
    auto lease = co_await state.bridge->extension_lease.lock();
    relay = *lease;
  }
  if (!relay) co_return;
  core::watch_mark_stopped(relay->run_state);
  // Whatever the wait ends with, the operator is stopped next.
  auto waiting = wait_relay_end(*relay, clock, kEmergencyRelayWait);
  (void)co_await std::move(waiting);
}

}  // namespace quorval::chrome_extension
