#pragma once

// The lease heartbeat of one running task: renews the task's lease at a fixed period and turns what
// it learns into the task's lease signal and stop flag, its only outputs. One task per running task,
// started by the worker's supervisor and aborted when the task's execution returns; it holds no lock,
// so an abort at any await leaves nothing half-written.

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/watch.h"
#include "worker/device_http.h"
#include "worker/link_types.h"

namespace quorval::worker {

struct LeaseHeartbeatInputs {
  DeviceHttpClient* http = nullptr;  // the worker's client, shared
  bool allow_local_dev = false;
  core::Clock* clock = nullptr;
  std::shared_ptr<const Stored> credential;
  std::string task_id;
  std::string lease_token;
  core::Duration lease_ttl{};      // already held within 15 to 600 s by the worker
  core::StatusValue lease_signal;  // a handle to the task's signal
  std::shared_ptr<std::atomic<bool>> stop_flag;
};

// One third of the time to live, at least 1 s.
core::Duration renewal_period(core::Duration lease_ttl) noexcept;

boost::asio::awaitable<void> run_lease_heartbeat(LeaseHeartbeatInputs inputs);

// The signal's value once it is set, at once if it already is. Never returns while the signal stays
// unset, so callers race it against their own work.
boost::asio::awaitable<LeaseSignal> wait_lease_signal(core::StatusValue signal);

}  // namespace quorval::worker
