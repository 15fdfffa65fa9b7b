#include "worker/scheduler.h"

#include <atomic>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/json_reader.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "worker/device_api.h"
#include "worker/device_ledger.h"
#include "worker/outcome_report.h"
#include "worker/service_address.h"
#include "worker/task_context.h"
#include "worker/worker.h"

namespace quorval::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr core::Duration kIdleClaimInterval = std::chrono::seconds(60);
constexpr TaskKind kKindOrder[] = {TaskKind::operator_, TaskKind::screen_read, TaskKind::document_ocr};

std::string_view capability_of(TaskKind kind) noexcept {
  switch (kind) {
    case TaskKind::operator_:
      return kCapDesktopOperator;
    case TaskKind::screen_read:
      return kCapDesktopScreenRead;
    case TaskKind::document_ocr:
      return kCapDocumentOcr;
  }
  return {};
}

bool class_has_room(const WorkerShared& state, SlotClass slot_class) {
  auto it = state.slot_counters.find(slot_class);
  std::uint32_t used = it == state.slot_counters.end() ? 0 : it->second;
  return used < slot_limit(slot_class);
}

asio::awaitable<void> wait_for_wake(Worker& worker) {
  // A wake-up given while a claim was in flight is kept, so this returns at once then.
  auto waiter = worker.scheduler_wake().register_waiter();
  auto woken = waiter.wait();
  auto elapsed = worker.clock().sleep_for(kIdleClaimInterval);
  co_await (std::move(woken) || std::move(elapsed));
}

asio::awaitable<void> hand_back(Worker& worker, const std::shared_ptr<const Stored>& credential,
                                const DeviceTask& task, TaskReport report) {
  // A task handed straight back has nothing to keep; a rejected credential still stops the link.
  auto sent = report_task_outcome(worker, credential, task.id, task.lease_token, std::move(report));
  auto outcome = co_await std::move(sent);
  if (outcome.end == ReportEnd::credential_rejected && credential)
    worker.reject_credential(credential->token);
}

// One claim, steps from reading the worker to the hand-over. True when a task was admitted, so the
// next claim follows at once and fills further free slots.
asio::awaitable<bool> claim_once(const std::shared_ptr<Worker>& worker) {
  std::shared_ptr<const DeviceCredential> installed;
  std::vector<TaskKind> kinds;
  std::uint64_t announced_before = 0;
  // The stop this claim is sent under: a task it brings back after a stop is handed back.
  const StopEpoch stamped = worker->stop_switch().epoch();
  {
    auto g = worker->lock_worker();
    if (!g->credential || !g->transport) co_return false;
    installed = g->credential;
    kinds = claimable_kinds(*g);
    announced_before = g->announcements;
  }
  if (kinds.empty()) co_return false;
  auto credential = std::make_shared<const Stored>(to_link_credential(*installed));

  core::JsonValue words = core::JsonValue::array();
  for (TaskKind k : kinds) words.push_back(task_kind_word(k));
  core::JsonValue body = core::JsonValue::object();
  body.set("kinds", std::move(words));
  std::vector<std::string> segments{credential->device_id, "tasks", "claim"};
  auto claim =
      post_device_request(worker->http_client(), worker->allow_local_dev(), *credential, std::move(segments),
                          std::move(body), kClaimTimeout, parse_claim_response, DeviceResend::safe);
  auto reply = co_await std::move(claim);
  if (!reply) {
    core::logger(kWorkerLogTarget)->info("device task claim failed: {}", reply.error().text());
    co_return false;
  }
  if (!reply->task) {
    {
      auto g = worker->lock_worker();
      for (TaskKind k : kinds) {
        auto at = g->announced_at.find(k);
        if (at == g->announced_at.end() || at->second <= announced_before) g->announced_kinds.erase(k);
      }
    }
    worker->publish_status_if_changed();
    co_return false;
  }

  DeviceTask task = std::move(*reply->task);
  if (!is_valid_task_id(task.id)) {
    // Nothing goes back: an id that is not one of ours cannot be put into a report's address.
    core::logger(kWorkerLogTarget)->warn("{}", kInvalidTaskIdWarning);
    co_return false;
  }
  auto kind = task_kind_from_word(task.kind);
  if (!kind) {
    auto refused =
        hand_back(*worker, credential, task,
                  report::Fail{"unsupported_kind", std::string(kUnsupportedKindMessage), "failed"});
    co_await std::move(refused);
    co_return false;
  }

  if (auto kept = worker->outbox().final_report_of(task.id)) {
    // This device ran the task already and keeps how that run ended (a report not yet taken): the
    // new lease gets that report, and the task does not run a second time here.
    auto kept_body = core::parse_json(kept->body);
    if (kept_body && kept_body->is_object()) {
      kept_body->set("lease_token", task.lease_token);
      auto sent = send_task_report(*worker, credential, task.id, kept->action, std::move(*kept_body));
      auto outcome = co_await std::move(sent);
      if (outcome.end == ReportEnd::delivered) worker->outbox().forget_final(task.id);
      if (outcome.end == ReportEnd::credential_rejected) worker->reject_credential(credential->token);
      co_return false;
    }
  }

  const DeviceTask claimed = task;
  auto handover = admit_task(worker, credential, std::move(task), *kind, stamped);
  if (!handover) {
    const bool unrecordable = handover.error() == kLedgerStorageFull ||
                              handover.error() == kLedgerUnrecorded;
    if (unrecordable) {
      auto g = worker->lock_worker();
      g->claims_held_until = worker->clock().now() + kUnrecordableClaimPause;
      g->last_error = std::string(kUnrecordableClaimSentence) + " (" + handover.error() + ").";
    }
    auto yielded = hand_back(*worker, credential, claimed, report::Yield{std::move(handover.error())});
    co_await std::move(yielded);
    worker->publish_status_if_changed();
    co_return false;
  }
  // From the spawn on, the running entry and the slot belong to the supervisor.
  asio::any_io_executor executor = worker->config().executor;
  if (!executor) executor = co_await asio::this_coro::executor;
  core::spawn(executor, supervise_task(std::move(*handover)));
  worker->publish_status_if_changed();
  co_return true;
}

}  // namespace

SlotClass slot_class_of(TaskKind kind) noexcept {
  return kind == TaskKind::document_ocr ? SlotClass::document : SlotClass::desktop;
}

std::uint32_t slot_limit(SlotClass slot_class) noexcept {
  return slot_class == SlotClass::document ? 2 : 1;
}

bool kind_slot_free(WorkerShared& state, TaskKind kind) {
  const SlotClass slot_class = slot_class_of(kind);
  if (!class_has_room(state, slot_class)) return false;
  ++state.slot_counters[slot_class];
  return true;
}

void release_slot(WorkerShared& state, TaskKind kind) {
  auto it = state.slot_counters.find(slot_class_of(kind));
  if (it != state.slot_counters.end() && it->second > 0) --it->second;
}

std::vector<TaskKind> claimable_kinds(const WorkerShared& state) {
  std::vector<TaskKind> out;
  if (state.paused || state.draining || state.signing_out) return out;
  for (TaskKind k : kKindOrder) {
    if (state.advertised.contains(std::string(capability_of(k))) && class_has_room(state, slot_class_of(k))) {
      out.push_back(k);
    }
  }
  return out;
}

bool is_valid_task_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t next_run_serial() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

std::expected<TaskHandOver, std::string> admit_task(const std::shared_ptr<Worker>& worker,
                                                    std::shared_ptr<const Stored> credential, DeviceTask task,
                                                    TaskKind kind, std::optional<StopEpoch> stamped) {
  StopSwitch& stop = worker->stop_switch();
  const std::unexpected<std::string> busy(std::string("busy"));
  auto context = std::make_shared<TaskContext>();
  context->stop_epoch = stamped.value_or(stop.epoch());
  context->task_id = task.id;
  if (task.bot) context->bot_name = task.bot->name;
  context->worker = worker;
  context->kind = kind;

  std::uint64_t serial = 0;
  stop.reach(CommitPoint::registration);
  {
    // One section for the decision and the entry: a stop that runs between them would find the slot
    // taken but no task to stop; a stop whose halt comes after it finds the entry.
    auto g = worker->lock_worker();
    if (g->paused || g->draining || g->signing_out || !stop.holds(context->stop_epoch)) return busy;
    if (g->running.contains(task.id)) return busy;
    if (!kind_slot_free(*g, kind)) return busy;
    serial = next_run_serial();
    g->announced_kinds.erase(kind);
    RunningEntry entry;
    entry.started_at = utc_civil_time(worker->clock().wall_now());
    entry.bot_name = context->bot_name;
    entry.control = context->control;
    entry.kind = kind;
    entry.run_serial = serial;
    g->running.emplace(task.id, std::move(entry));
  }
  auto ledger = worker->ledger();
  if (auto recorded = record_task_phase(&ledger, task.id, task.lease_token, kind, TaskPhase::claimed);
      !recorded) {
    // Not run: the admission is undone as if it had never been made, and the task goes back.
    {
      auto g = worker->lock_worker();
      auto it = g->running.find(task.id);
      if (it != g->running.end() && it->second.run_serial == serial) {
        g->running.erase(it);
        release_slot(*g, kind);
      }
    }
    return std::unexpected(ledger_yield_reason(recorded.error()));
  }
  return TaskHandOver{worker, std::move(credential), std::move(task), kind, serial, std::move(context)};
}

asio::awaitable<void> claim_and_dispatch(std::shared_ptr<Worker> worker) {
  for (;;) {
    auto wait = wait_for_wake(*worker);
    co_await std::move(wait);
    // After a claim that could not be recorded, the next waits out the pause: asking at once would
    // take the same task back from the service, over and over, while other computers could run it.
    if (auto held = worker->lock_worker()->claims_held_until) {
      auto pause = worker->clock().sleep_until(*held);
      co_await std::move(pause);
      auto g = worker->lock_worker();
      g->claims_held_until.reset();
      if (g->last_error && g->last_error->starts_with(kUnrecordableClaimSentence)) g->last_error.reset();
    }
    for (;;) {
      auto pass = claim_once(worker);
      if (!co_await std::move(pass)) break;
    }
  }
}

}  // namespace quorval::worker
