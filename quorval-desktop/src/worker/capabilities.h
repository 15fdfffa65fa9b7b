#pragma once

// What the device can do, as the service is told: the native helper's flags read from its reply, and
// the loop that probes the extension and the helper every 5 seconds and keeps the worker's capability
// list up to date. The rules that turn a probe into the list are capability_list (worker_status.h).

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/json_value.h"

namespace quorval::worker {

class Worker;

inline constexpr core::Duration kCapabilityRefreshPeriod = std::chrono::seconds(5);

struct HelperFlags {
  bool accessibility = false;
  bool screen_capture = false;
  bool document_ocr = false;
  friend bool operator==(const HelperFlags&, const HelperFlags&) = default;
};

// A flag is on only when its key holds JSON true; anything else, or a reply that is not an object,
// leaves it off.
HelperFlags read_helper_capabilities(const core::JsonValue& result);

// Runs for the life of the worker. With a credential installed it probes at once and then on every
// tick of the worker's shared 5 s grid (next_shared_tick), or as soon as the capability wake-up
// fires; without one it only waits.
boost::asio::awaitable<void> refresh_capabilities_loop(std::shared_ptr<Worker> worker);

}  // namespace quorval::worker
