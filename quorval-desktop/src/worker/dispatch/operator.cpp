// The executor of "operator": asks the person at the computer for consent and waits for the answer,
// the end of the task's lease or five minutes. This version operates nothing, so every way out is a
// TaskError.

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/json_record.h"
#include "core/random.h"
#include "core/unicode.h"
#include "worker/device_notifications.h"
#include "worker/dispatch/executors.h"
#include "worker/lease_heartbeat.h"

namespace quorval::worker::dispatch {

namespace {

struct OperatorPayload {
  std::string app;
  std::uint64_t estimate_s = 0;
};

inline auto describe_json(std::type_identity<OperatorPayload>) {
  using P = OperatorPayload;
  // Null is not absent here: an estimate, when given, is a number.
  return core::json_record<P>("Payload", core::required_field("app", &P::app),
                              core::defaulted_field("estimate_s", &P::estimate_s, std::uint64_t{0}));
}

struct QuestionGuard {
  std::shared_ptr<Worker> worker;
  std::string task_id;
  QuestionGuard(std::shared_ptr<Worker> w, std::string id) : worker(std::move(w)), task_id(std::move(id)) {}
  QuestionGuard(const QuestionGuard&) = delete;
  QuestionGuard& operator=(const QuestionGuard&) = delete;
  ~QuestionGuard() {
    auto g = worker->lock_worker();
    g->consent_waiters.erase(task_id);
  }
};

TaskError cancelled() {
  return {"cancelled", "Cancelled."};
}

}  // namespace

boost::asio::awaitable<ConsentOutcome> wait_for_consent(std::shared_ptr<Worker> worker,
                                                        std::shared_ptr<TaskContext> context, std::string app,
                                                        std::uint64_t estimate_s) {
  namespace ops = boost::asio::experimental::awaitable_operators;
  using ops::operator||;
  auto& clock = worker->clock();
  const auto deadline = clock.now() + kConsentWait;
  auto answer = worker->ask_consent(context->task_id);
  // The question leaves the table on every way out, also when the task is dropped while it waits.
  QuestionGuard question(worker, context->task_id);
  bool notifications = false;
  {
    auto g = worker->lock_worker();
    notifications = g->settings.preferences.notifications;
  }
  worker->host().emit_worker_event(event::ConsentNeeded{
      context->task_id, context->bot_name, std::string(core::truncate_chars(app, 80)), estimate_s});
  if (notifications) worker->host().notify(consent_notification());

  auto lease = context->control->stop_state;
  {
    auto answered = answer.ready();
    auto stopped = wait_lease_signal(lease);
    auto elapsed = clock.sleep_until(deadline);
    co_await (std::move(answered) || std::move(stopped) || std::move(elapsed));
  }
  // Whatever woke the wait, every event that holds by now has an equal chance.
  std::vector<ConsentOutcome> ready;
  auto got = answer.try_receive();
  if (got) {
    ready.push_back(*got ? ConsentOutcome::allow : ConsentOutcome::deny);
  } else if (got.error() == core::TryRecvError::closed) {
    ready.push_back(ConsentOutcome::deny);
  }
  if (lease.get() != core::StatusValue::unset) ready.push_back(ConsentOutcome::lease_ended);
  if (clock.now() >= deadline) ready.push_back(ConsentOutcome::timed_out);
  auto outcome = ready.empty() ? ConsentOutcome::timed_out
                               : ready[core::random_below(static_cast<std::uint32_t>(ready.size()))];
  {
    auto dropped = std::move(answer);  // the receiving end goes before the entry
  }
  co_return outcome;
}

boost::asio::awaitable<ExecutorResult> run_operator_task(core::JsonValue payload,
                                                         std::shared_ptr<TaskContext> context) {
  auto read = core::read_json<OperatorPayload>(payload);
  if (!read) co_return std::unexpected(TaskError{"invalid_payload", "The operator task is malformed."});
  auto worker = context->worker.lock();
  if (!worker) co_return std::unexpected(cancelled());
  auto op = wait_for_consent(std::move(worker), context, std::move(read->app), read->estimate_s);
  switch (co_await std::move(op)) {
    case ConsentOutcome::allow:
      co_return std::unexpected(TaskError{
          "operator_unavailable", "Bots can't operate apps on this computer in this version of Quorval."});
    case ConsentOutcome::deny:
      co_return std::unexpected(TaskError{"consent_denied", "The person declined on this computer."});
    case ConsentOutcome::lease_ended:
      co_return std::unexpected(cancelled());
    case ConsentOutcome::timed_out:
      break;
  }
  co_return std::unexpected(TaskError{"consent_timeout", "Nobody answered on this computer."});
}

}  // namespace quorval::worker::dispatch
