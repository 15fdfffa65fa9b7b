#pragma once

// What the scheduler makes for every admitted device task and shares with its supervisor and its
// executor. Executors only read it (and may raise `change_in_progress`).

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "worker/device_records.h"
#include "worker/worker.h"

namespace quorval::worker {

struct TaskContext {
  std::string task_id;
  std::optional<std::string> bot_name;
  // The lease signal (`control->stop_state`, first reason wins) and the cancel flag beside it.
  std::shared_ptr<TaskControl> control = std::make_shared<TaskControl>();
  std::weak_ptr<Worker> worker;
  TaskKind kind = TaskKind::operator_;
  std::atomic<bool> change_in_progress{false};
  // The stop epoch the task was claimed under: once it moved, the task is never reported done.
  StopEpoch stop_epoch = 0;
};

}  // namespace quorval::worker
