#pragma once

// The claim scheduler: the one long-lived task that turns waiting work into running device tasks. It
// sleeps until woken (or a minute passed), claims one task of the kinds that have room, checks it, and
// either admits it under supervision or hands it straight back to the service.
//
// The scheduler never runs two claims at once. It reads the worker afresh under the worker lock at
// every pass and never holds the lock across the claim call, a report, the ledger write or the spawn.
// Slot counts change only under the worker lock: taken at admission here, given back by the
// supervisor when the task has been cleared away.

#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "worker/device_records.h"
#include "worker/link_types.h"
#include "worker/stop_switch.h"
#include "worker/supervisor.h"

namespace quorval::worker {

class Worker;
struct WorkerShared;
enum class SlotClass : std::uint8_t;

inline constexpr std::string_view kInvalidTaskIdWarning = "ignoring a device task with an invalid id";
// After a claim this computer could not record, no claim for this long; the status says why.
inline constexpr std::chrono::seconds kUnrecordableClaimPause{60};
inline constexpr std::string_view kUnrecordableClaimSentence =
    "Device work is waiting: this computer could not record the last task it was given, so it was handed back";
inline constexpr std::string_view kUnsupportedKindMessage =
    "This version of Quorval cannot run this kind of task.";

// The class whose slots a kind takes (desktop: operator and screen_read, one slot; document: two).
SlotClass slot_class_of(TaskKind kind) noexcept;
std::uint32_t slot_limit(SlotClass slot_class) noexcept;
// Under the worker lock: takes a slot of the kind's class when one is free.
bool kind_slot_free(WorkerShared& state, TaskKind kind);
// Under the worker lock: gives one back, never below zero.
void release_slot(WorkerShared& state, TaskKind kind);

// Under the worker lock: the kinds a claim may ask for now, in kind order: none while paused or
// draining, else each advertised kind whose class has room.
std::vector<TaskKind> claimable_kinds(const WorkerShared& state);

// 1 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool is_valid_task_id(std::string_view id) noexcept;

// The next admission's number, from one process-wide counter that starts at 1.
std::uint64_t next_run_serial() noexcept;

// Admission of a claimed task of a known kind: admitted when the worker is neither paused nor draining,
// the kind's class has room and no run of the same id is still in the running map (a second run under
// one id would take the first run's entry, and that run would then never give its slot back). An
// admitted task is in the running map with its slot taken and its ledger row written as claimed; the
// result is what supervise_task needs. Otherwise the reason the caller yields the task with: "busy",
// or, when its claim could not be written to the ledger, the ledger's sentence (a task this device
// cannot record would be lost without a word after a crash, so it is not run). `stamped`: the stop
// epoch the claim was sent under (now when none); a stop since then refuses the task too, even when a
// resume came in between.
std::expected<TaskHandOver, std::string> admit_task(const std::shared_ptr<Worker>& worker,
                                                    std::shared_ptr<const Stored> credential, DeviceTask task,
                                                    TaskKind kind, std::optional<StopEpoch> stamped = std::nullopt);

// Runs for the life of the worker; begins by waiting, so the first claim follows the first wake-up.
boost::asio::awaitable<void> claim_and_dispatch(std::shared_ptr<Worker> worker);

}  // namespace quorval::worker
