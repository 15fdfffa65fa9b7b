#include "worker/lease_heartbeat.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "worker/device_api.h"
#include "worker/device_records.h"
#include "worker/link_select.h"

namespace quorval::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

core::Duration renewal_period(core::Duration lease_ttl) noexcept {
  return std::max<core::Duration>(lease_ttl / 3, std::chrono::seconds(1));
}

asio::awaitable<LeaseSignal> wait_lease_signal(core::StatusValue signal) {
  co_return static_cast<LeaseSignal>(co_await signal.wait_set());
}

asio::awaitable<void> run_lease_heartbeat(LeaseHeartbeatInputs in) {
  core::Clock& clock = *in.clock;
  const core::Duration period = renewal_period(in.lease_ttl);
  // The flag is set even when another party set the signal first.
  auto raise = [&](LeaseSignal v) {
    core::watch_set_once(in.lease_signal, static_cast<std::uint8_t>(v));
    in.stop_flag->store(true);
  };

  core::MonoTime last_renewal = clock.now();
  for (;;) {
    const core::MonoTime renew_at = clock.now() + period;
    std::size_t source = co_await detail::select_ready<2>(
        [&](std::size_t s) {
          return s == 0 ? in.lease_signal.get() != core::StatusValue::unset : clock.now() >= renew_at;
        },
        [&]() -> asio::awaitable<void> {
          co_await (in.lease_signal.wait_set() || clock.sleep_until(renew_at));
        });
    if (source == 0) co_return;  // whoever set it, nothing more is sent

    core::JsonValue body = core::JsonValue::object();
    body.set("lease_token", in.lease_token);
    std::vector<std::string> segments;
    segments.push_back(in.credential->device_id);
    segments.push_back("tasks");
    segments.push_back(in.task_id);
    segments.push_back("heartbeat");
    auto renewal =
        co_await post_device_request(*in.http, in.allow_local_dev, *in.credential, std::move(segments),
                                     std::move(body), kHeartbeatTimeout, parse_lease_renewal);
    if (renewal) {
      last_renewal = clock.now();
      if (renewal->cancel_requested) {
        raise(LeaseSignal::cancelled);
        co_return;
      }
      continue;
    }
    using K = DeviceError::Kind;
    switch (renewal.error().kind) {
      case K::CredentialRejected:
      case K::Forbidden:
      case K::NotFound:
      case K::LeaseLost:
        raise(LeaseSignal::lease_lost);
        co_return;
      default:
        // Failures that may pass are retried until the time to live since the last success ran out.
        if (clock.now() - last_renewal >= in.lease_ttl) {
          raise(LeaseSignal::lease_lost);
          co_return;
        }
        break;
    }
  }
}

}  // namespace quorval::worker
