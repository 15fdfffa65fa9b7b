#include "worker/supervisor.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/runtime.h"
#include "core/watch.h"
#include "worker/device_ledger.h"
#include "worker/lease_heartbeat.h"
#include "worker/link_select.h"
#include "worker/scheduler.h"
#include "worker/task_context.h"
#include "worker/worker.h"

namespace quorval::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kStoppedMidChange = "Stopped while a change was being made; check the result.";

// Where a run leaves its end, so the supervisor can look at it without waiting on the run itself:
// a run that loses to the lease signal is abandoned, not awaited.
struct RunSlot {
  std::mutex mutex;
  std::optional<std::expected<core::JsonValue, TaskError>> result;  // guarded by mutex
  core::StatusValue done;                                           // set once `result` holds the end
};

asio::awaitable<void> run_into_slot(std::shared_ptr<Worker> worker, DeviceTask task,
                                    std::shared_ptr<TaskContext> context, std::shared_ptr<RunSlot> slot) {
  // An executor that throws has failed; nothing it throws goes further than this.
  std::expected<core::JsonValue, TaskError> end =
      std::unexpected(TaskError{"internal_error", "The task stopped because of an internal error."});
  try {
    auto run = worker->host().run_device_task(std::move(task), std::move(context));
    end = co_await std::move(run);
  } catch (...) {
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(end);
  }
  slot->done.store(0);
}

// Holds the worker, whose HTTP client and clock the heartbeat uses, until the heartbeat has ended.
asio::awaitable<void> heartbeat_holding(std::shared_ptr<Worker> worker, LeaseHeartbeatInputs inputs) {
  auto beat = run_lease_heartbeat(std::move(inputs));
  co_await std::move(beat);
  (void)worker;
}

}  // namespace

std::string_view task_stop_reason_word(TaskStopReason reason) noexcept {
  switch (reason) {
    case TaskStopReason::cancelled:
      return "cancelled";
    case TaskStopReason::stopped_by_user:
      return "stopped_by_user";
    case TaskStopReason::lease_lost:
      return "lease_lost";
    case TaskStopReason::shutdown:
      return "shutdown";
    case TaskStopReason::signed_out:
      return "signed_out";
  }
  return "cancelled";
}

std::string_view task_outcome_word(TaskOutcome outcome) noexcept {
  switch (outcome) {
    case TaskOutcome::completed:
      return "completed";
    case TaskOutcome::failed:
      return "failed";
    case TaskOutcome::yielded:
      return "yielded";
    case TaskOutcome::stopped:
      return "stopped";
    case TaskOutcome::uncertain:
      return "uncertain";
  }
  return "failed";
}

MappedOutcome map_task_outcome(const TaskRunResult& result, bool change_in_progress) {
  if (const auto* c = std::get_if<run::Completed>(&result)) {
    return {report::Complete{c->result}, TaskOutcome::completed};
  }
  if (const auto* f = std::get_if<run::Failed>(&result)) {
    return {report::Fail{f->error.code, f->error.message, "failed"}, TaskOutcome::failed};
  }
  if (const auto* u = std::get_if<run::Uncertain>(&result)) {
    return {report::Fail{u->error.code, u->error.message, "uncertain"}, TaskOutcome::uncertain};
  }
  if (const auto* y = std::get_if<run::Yielded>(&result)) {
    return {report::Yield{y->reason}, TaskOutcome::yielded};
  }
  const auto reason = std::get<run::Stopped>(result).reason;
  if (reason == TaskStopReason::lease_lost) return {std::nullopt, TaskOutcome::stopped};
  if (change_in_progress) {
    return {
        report::Fail{std::string(task_stop_reason_word(reason)), std::string(kStoppedMidChange), "uncertain"},
        TaskOutcome::uncertain};
  }
  switch (reason) {
    case TaskStopReason::cancelled:
      return {report::Fail{"cancelled", "Cancelled.", "failed"}, TaskOutcome::failed};
    case TaskStopReason::stopped_by_user:
      return {report::Fail{"stopped_by_user", "Stopped on this computer.", "failed"}, TaskOutcome::failed};
    case TaskStopReason::shutdown:
      return {report::Yield{"shutdown"}, TaskOutcome::yielded};
    case TaskStopReason::signed_out:
      return {report::Yield{"signed_out"}, TaskOutcome::yielded};
    case TaskStopReason::lease_lost:
      break;
  }
  return {std::nullopt, TaskOutcome::stopped};
}

core::Duration lease_time_to_live(std::uint64_t lease_ttl_s) noexcept {
  return std::chrono::seconds(std::clamp<std::uint64_t>(lease_ttl_s, 15, 600));
}

asio::awaitable<void> supervise_task(TaskHandOver h) {
  Worker& worker = *h.worker;
  const std::shared_ptr<TaskContext> context = h.context;
  const std::string task_id = h.task.id;
  const std::string lease_token = h.task.lease_token;
  const std::string kind_word(task_kind_word(h.kind));
  const std::optional<std::string> bot_name = context->bot_name;
  asio::any_io_executor executor = worker.config().executor;
  if (!executor) executor = co_await asio::this_coro::executor;

  auto ledger = worker.ledger();
  (void)record_task_phase(&ledger, task_id, lease_token, h.kind, TaskPhase::dispatched);

  LeaseHeartbeatInputs beat;
  beat.http = &worker.http_client();
  beat.allow_local_dev = worker.allow_local_dev();
  beat.clock = &worker.clock();
  beat.credential = h.credential;
  beat.task_id = task_id;
  beat.lease_token = lease_token;
  beat.lease_ttl = lease_time_to_live(h.task.lease_ttl_s);
  beat.lease_signal = context->control->stop_state;
  beat.stop_flag = context->control->cancel_flag;
  auto heartbeat = core::spawn(executor, heartbeat_holding(h.worker, std::move(beat)));

  worker.host().emit_worker_event(event::TaskStarted{task_id, kind_word, bot_name});

  auto slot = std::make_shared<RunSlot>();
  auto run = core::spawn(executor, run_into_slot(h.worker, std::move(h.task), context, slot));

  // Whichever is ready first; both ready at one look: either, in random order.
  core::StatusValue signal = context->control->stop_state;
  std::size_t source = co_await detail::select_ready<2>(
      [&](std::size_t s) {
        return s == 0 ? slot->done.get() != core::StatusValue::unset
                      : signal.get() != core::StatusValue::unset;
      },
      [&]() -> asio::awaitable<void> { co_await (slot->done.wait_set() || signal.wait_set()); });

  TaskRunResult result = run::Stopped{TaskStopReason::cancelled};
  // A stop that landed before the result was looked at wins, whichever was seen first: nothing is
  // reported done after a stop. A run that had ended may have had its effect: that is uncertain.
  worker.stop_switch().reach(CommitPoint::report);
  bool ended_under_stop = false;
  const bool stopped = !worker.stop_switch().holds(context->stop_epoch);
  if (stopped) {
    core::watch_set_once(signal, static_cast<std::uint8_t>(LeaseSignal::stopped_by_user));
    context->control->cancel_flag->store(true);
  }
  TaskStopReason reason = signal.get() != core::StatusValue::unset ? static_cast<TaskStopReason>(signal.get())
                                                                   : TaskStopReason::cancelled;
  // The stop is asked of the switch itself: a lost lease set first keeps the signal, and must not let
  // a run that ended under a stop read as done.
  if (source == 0 && (stopped || reason == TaskStopReason::stopped_by_user)) {
    source = 1;
    ended_under_stop = true;
    reason = TaskStopReason::stopped_by_user;
  }
  if (source == 0) {
    std::expected<core::JsonValue, TaskError> end;
    {
      std::lock_guard lock(slot->mutex);
      end = std::move(*slot->result);
    }
    if (end) {
      result = run::Completed{std::move(*end)};
    } else {
      result = run::Failed{std::move(end.error())};
    }
  } else {
    result = run::Stopped{reason};
    run.abort();  // the run is dropped where it stands
  }
  // From here on the lease is no longer renewed, and a cancel that arrives now changes nothing.
  heartbeat.abort();

  const auto mapped = map_task_outcome(result, ended_under_stop || context->change_in_progress.load());
  ReportOutcome reported;
  if (mapped.report) {
    auto sent = report_task_outcome(worker, h.credential, task_id, lease_token, *mapped.report);
    reported = co_await std::move(sent);
  }
  // What the page is told of the report: "completed" alone would read as delivered.
  std::optional<std::string> report_word;
  if (mapped.report) {
    report_word = reported.end == ReportEnd::delivered ? "delivered"
                  : reported.end == ReportEnd::refused ? "refused"
                                                       : "kept";
  }
  if (reported.end == ReportEnd::credential_rejected || reported.end == ReportEnd::given_up) {
    // Not delivered: kept with its body and why, in memory and in the ledger row. A rejected
    // credential stops the link until the device signs in again; a report given up goes out again
    // at the link's next heartbeat or welcome. Either way it is sent once more after a start. A device left running
    // on a flaky network would otherwise keep the row, and lose the outcome, until it restarts.
    const bool rejected = reported.end == ReportEnd::credential_rejected;
    auto body = core::write_json(report_body(*mapped.report, lease_token));
    worker.keep_undelivered_report(
        Sealed{task_id, kind_word, TaskPhase::dispatched,
               UndeliveredReport{std::string(report_action(*mapped.report)), body.value_or("{}"),
                                 rejected ? std::string("device credential rejected") : reported.reason},
               lease_token},
        rejected);
    if (rejected && h.credential) worker.reject_credential(h.credential->token);
  } else if (ledger) {
    // The service has the final word: the row goes.
    (void)delete_ledger_entry(*ledger, task_id, lease_token);
  }

  {
    auto g = worker.lock_worker();
    auto it = g->running.find(task_id);
    // An entry of another run of the same id is that run's to remove, with its slot.
    if (it != g->running.end() && it->second.run_serial == h.run_serial) {
      g->running.erase(it);
      release_slot(*g, h.kind);
    }
  }

  worker.host().emit_worker_event(
      event::TaskFinished{task_id, kind_word, bot_name, std::string(task_outcome_word(mapped.outcome)), report_word});
  worker.scheduler_wake().notify_one();
  worker.task_finished().notify_waiters();
  worker.publish_status_if_changed();
}

}  // namespace quorval::worker
