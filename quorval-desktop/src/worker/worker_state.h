#pragma once

// The device worker as the rest of the program reaches it, and the set-once cell that holds it.
//
// `WorkerState` is registered empty at start-up and filled once by setup_worker; readers never
// block. While it is empty every worker command answers kWorkerStarting and the tray's worker
// actions do nothing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/sync.h"

namespace quorval::worker {

inline constexpr std::string_view kWorkerStarting = "Device work is still starting.";

// What the spine, the exit hook and the tray use of the device worker.
class Worker {
 public:
  virtual ~Worker() = default;
  // Running device tasks plus running browser relay sessions, read under the worker's state lock (a
  // broken lock is still read); 0 means no work runs.
  virtual std::size_t running_work_count() = 0;
  // Takes no new work, lets running work finish for at most `limit` and cancels what remains then.
  virtual boost::asio::awaitable<void> drain(std::chrono::milliseconds limit) = 0;
};

struct WorkerState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::worker::WorkerState";

  core::SetOnce<std::shared_ptr<Worker>> cell;
  // Set only by drain_then_exit, read only by on_exit_requested: the drain has approved the exit.
  // One per program, as the state object is.
  std::atomic<bool> exit_approved{false};

  // The worker, or null while the cell is empty.
  std::shared_ptr<Worker> worker() const {
    const auto* w = cell.get();
    return w ? *w : nullptr;
  }
};

}  // namespace quorval::worker
