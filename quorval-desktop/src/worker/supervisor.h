#pragma once

// Task supervision: one admitted device task from the scheduler's hand-over until nothing of it is
// left in the worker. Marks it dispatched, keeps its lease alive, runs it through the host while
// watching its lease signal, reports how it ended, then clears the ledger row, the running entry and
// the slot, and tells the interface.
//
// One supervisor task per admitted task; several run side by side. A supervisor takes the worker lock
// once, for the removal of its own running entry, and never across an await or a host call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json_value.h"
#include "worker/device_records.h"
#include "worker/link_types.h"
#include "worker/outcome_report.h"
#include "worker/worker_host.h"

namespace quorval::worker {

class Worker;
struct TaskContext;

// Why a task was stopped from outside its run: the task's lease signal.
using TaskStopReason = LeaseSignal;

// "cancelled", "stopped_by_user", "lease_lost", "shutdown", "signed_out".
std::string_view task_stop_reason_word(TaskStopReason reason) noexcept;

// The word the interface shows for a finished device task.
enum class TaskOutcome : std::uint8_t { completed = 0, failed = 1, yielded = 2, stopped = 3, uncertain = 4 };
std::string_view task_outcome_word(TaskOutcome outcome) noexcept;

namespace run {
struct Completed {
  core::JsonValue result;
};
struct Failed {
  TaskError error;
};
struct Uncertain {
  TaskError error;
};
struct Yielded {
  std::string reason;
};
struct Stopped {
  TaskStopReason reason;
};
}  // namespace run

// How one run ended: by itself (the first four) or by its lease signal.
struct TaskRunResult : std::variant<run::Completed, run::Failed, run::Uncertain, run::Yielded, run::Stopped> {
  using variant::variant;
};

struct MappedOutcome {
  std::optional<TaskReport> report;  // none: the service is told nothing
  TaskOutcome outcome = TaskOutcome::failed;
};

// What the service is told and what the interface shows. A lost lease is never reported (the service
// took the task back and no longer accepts its lease token), and that rule comes before the one for a
// stop in the middle of a change.
MappedOutcome map_task_outcome(const TaskRunResult& result, bool change_in_progress);

// The lease's time to live: lease_ttl_s held within 15 to 600 seconds.
core::Duration lease_time_to_live(std::uint64_t lease_ttl_s) noexcept;

// What the scheduler hands over for one admitted task. Before the hand-over the task is in the
// running map under `run_serial`, counted in its slot class and written to the ledger as claimed.
struct TaskHandOver {
  std::shared_ptr<Worker> worker;
  std::shared_ptr<const Stored> credential;  // taken at admission; used even after a sign-out
  DeviceTask task;
  TaskKind kind = TaskKind::operator_;
  std::uint64_t run_serial = 0;
  std::shared_ptr<TaskContext> context;
};

// Runs on the worker's executor until the task is reported and cleared away; no result.
boost::asio::awaitable<void> supervise_task(TaskHandOver handover);

}  // namespace quorval::worker
