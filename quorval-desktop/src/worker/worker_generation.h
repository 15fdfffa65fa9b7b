#pragma once

// The worker's change signal: a watched counter that the worker bumps when the credential is set or
// removed and when device work is switched on or off, closed when the worker goes away. A link that
// saw generation g ends (or leaves its wait) once the counter differs from g or the signal is closed.
//
// Thread safety: every member may be called from any thread; bump and close are one step each.

#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/watch.h"

namespace quorval::worker {

class WorkerGeneration {
 public:
  std::uint64_t current() const { return counter_.get(); }
  bool is_closed() const { return closed_.load(); }
  void bump() { core::watch_bump_counter(counter_); }
  // Closing also wakes every waiter; safe to call twice.
  void close() {
    closed_.store(true);
    core::watch_bump_counter(counter_);
  }
  // True when the counter moved past `seen` or the signal is closed.
  bool changed_since(std::uint64_t seen) const { return is_closed() || current() != seen; }
  // Returns once changed_since(seen) holds. Cancellable; takes nothing, so losing a race loses nothing.
  boost::asio::awaitable<void> wait_change(std::uint64_t seen) const {
    auto w = counter_.watch();
    co_await w.wait_for([this, seen](std::uint64_t v) { return v != seen || closed_.load(); });
  }

 private:
  core::WatchCounter counter_;
  std::atomic<bool> closed_{false};
};

}  // namespace quorval::worker
