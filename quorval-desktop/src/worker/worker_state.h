#pragma once

// The set-once cell that holds the device worker. Registered empty at start-up and filled once by
// the worker set-up after the worker was built; readers never block. While it is empty every worker
// command answers kWorkerStarting and the tray's worker actions do nothing.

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
class WorkerControl {
 public:
  virtual ~WorkerControl() = default;
  // Running device tasks plus running browser relay sessions; 0 means no work runs.
  virtual std::size_t running_work_count() = 0;
  // Takes no new work, lets running work finish for at most `limit` and cancels what remains then.
  virtual boost::asio::awaitable<void> drain(std::chrono::milliseconds limit) = 0;
};

struct WorkerState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::worker::WorkerState";

  core::SetOnce<std::shared_ptr<WorkerControl>> cell;
  // Set only by the drain before exit, read only by the exit request: the drain approved the exit.
  std::atomic<bool> exit_approved{false};

  // The worker, or null while the cell is empty.
  std::shared_ptr<WorkerControl> worker() const {
    const auto* w = cell.get();
    return w ? *w : nullptr;
  }
};

}  // namespace quorval::worker
