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

  // Where the service's lease ends as far as this device can know: a time to live counted from the
  // send of the last renewal it answered (the service counts from its receipt, which is no earlier),
  // and at first from the start. A renewal answered late never moves it past the service's own.
  core::MonoTime deadline = clock.now() + in.lease_ttl;
  for (;;) {
    const core::MonoTime renew_at = std::min(clock.now() + period, deadline);
    std::size_t source = co_await detail::select_ready<2>(
        [&](std::size_t s) {
          return s == 0 ? in.lease_signal.get() != core::StatusValue::unset : clock.now() >= renew_at;
        },
        [&]() -> asio::awaitable<void> {
          co_await (in.lease_signal.wait_set() || clock.sleep_until(renew_at));
        });
    if (source == 0) co_return;  // whoever set it, nothing more is sent
    const core::MonoTime sent_at = clock.now();
    // The lease ran out: the task stops at the service's deadline, not a request later.
    if (sent_at >= deadline) {
      raise(LeaseSignal::lease_lost);
      co_return;
    }

    core::JsonValue body = core::JsonValue::object();
    body.set("lease_token", in.lease_token);
    std::vector<std::string> segments;
    segments.push_back(in.credential->device_id);
    segments.push_back("tasks");
    segments.push_back(in.task_id);
    segments.push_back("heartbeat");
    // A renewal that is still out at the deadline is too late whatever it brings.
    const core::Duration timeout = std::min<core::Duration>(kHeartbeatTimeout, deadline - sent_at);
    auto renewal =
        co_await post_device_request(*in.http, in.allow_local_dev, *in.credential, std::move(segments),
                                     std::move(body), timeout, parse_lease_renewal, DeviceResend::safe);
    if (renewal) {
      deadline = sent_at + in.lease_ttl;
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
        // The device, not the lease, was refused: the lease still stands at the service until it
        // runs out. The task stops as signed out (uncertain in the middle of a change) and its
        // report is kept for the next sign-in, so the service hears how it ended and nothing that
        // made a change is taken for lost and run again.
        raise(LeaseSignal::signed_out);
        co_return;
      case K::LeaseLost:
        raise(LeaseSignal::lease_lost);
        co_return;
      default:
        // Failures that may pass are retried until the deadline.
        if (clock.now() >= deadline) {
          raise(LeaseSignal::lease_lost);
          co_return;
        }
        break;
    }
  }
}

}  // namespace quorval::worker
