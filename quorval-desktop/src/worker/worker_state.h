#pragma once

// The set-once cell that holds the device worker. Registered empty at start-up and filled once by
// the worker set-up after the worker was built; readers never block. While it is empty every worker
// command answers kWorkerStarting and the tray's worker actions do nothing.

#include <atomic>
#include <memory>
#include <string_view>

#include "core/sync.h"
#include "worker/worker.h"

namespace quorval::worker {

inline constexpr std::string_view kWorkerStarting = "Device work is still starting.";

struct WorkerState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::worker::WorkerState";

  core::SetOnce<std::shared_ptr<Worker>> cell;
  // Set only by the drain before exit, read only by the exit request: the drain approved the exit.
  std::atomic<bool> exit_approved{false};

  // The worker, or null while the cell is empty.
  std::shared_ptr<Worker> worker() const {
    const auto* w = cell.get();
    return w ? *w : nullptr;
  }
};

}  // namespace quorval::worker
