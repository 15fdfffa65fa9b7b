#include "chrome/chrome_transport_gate.h"

#include <chrono>

#include "chrome/chrome_state.h"
#include "chrome_extension/chrome_extension_state.h"

namespace quorval::chrome {

using namespace std::chrono_literals;

namespace {
constexpr int kCrossPathTests = 25;
constexpr auto kCrossPathSleep = 20ms;
}  // namespace

boost::asio::awaitable<std::expected<GateHold, std::string>> take_transport_gate(
    ChromeTransportGate& gate, core::Clock& clock, LivenessTest other_path_live) {
  auto hold = gate.mutex.try_lock();
  if (!hold) co_return std::unexpected(std::string(kConnectInProgress));
  for (int tests = 0; tests < kCrossPathTests; ++tests) {
    auto test = other_path_live();
    if (!co_await std::move(test)) co_return std::move(*hold);
    co_await clock.sleep_for(kCrossPathSleep);
  }
  auto last = other_path_live();
  if (co_await std::move(last)) co_return std::unexpected(std::string(kOtherTransportLive));
  co_return std::move(*hold);
}

bool check_transport_slot(ChromeState& state) {
  auto slot = state.session.lock();
  if (!slot) return true;
  const auto& session = **slot;
  return session && session->task.valid() && !session->task.is_finished();
}

boost::asio::awaitable<bool> extension_relay_live(chrome_extension::ChromeExtensionState& state) {
  auto slot = co_await state.relay_connection.lock();
  co_return slot->has_value() && (*slot)->pump.valid() && !(*slot)->pump.is_finished();
}

}  // namespace quorval::chrome
