#include "worker/capabilities.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "worker/gateway.h"
#include "worker/worker.h"

namespace quorval::worker {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

static_assert(kCapabilityRefreshPeriod == kClockTickPeriod, "the capability loop wakes on the link's tick");

HelperFlags read_helper_capabilities(const core::JsonValue& result) {
  HelperFlags flags;
  if (!result.is_object()) return flags;
  auto on = [&](std::string_view key) {
    const auto* v = result.find(key);
    return v && v->is_bool() && v->as_bool();
  };
  flags.accessibility = on("accessibility");
  flags.screen_capture = on("screen_capture");
  flags.document_ocr = on("document_ocr");
  return flags;
}

asio::awaitable<void> refresh_capabilities_loop(std::shared_ptr<Worker> worker) {
  for (;;) {
    // Registered before the probe, so a credential set while it runs makes the next probe come at once.
    auto woken = worker->capability_wake().register_waiter();
    bool signed_in = static_cast<bool>(worker->lock_worker()->credential);
    if (signed_in) {
      auto probe = worker->host().probe_extension();
      auto result = co_await std::move(probe);
      worker->store_probe_and_refresh(result);
    }
    auto wake = woken.wait();
    // The next tick of the worker's shared 5 s grid, which the link's clock check wakes on too: a
    // probe that started on a tick waits 5 s, one started by a wake-up waits less.
    auto& clock = worker->clock();
    auto elapsed = clock.sleep_until(core::next_shared_tick(clock.now(), kCapabilityRefreshPeriod));
    co_await (std::move(wake) || std::move(elapsed));
  }
}

}  // namespace quorval::worker
