#include "operator/operator_commands.h"

#include <utility>

#include "core/runtime.h"
#include "operator/computer_use.h"
#include "operator/execution.h"
#include "operator/foreground.h"
#include "operator/journal.h"
#include "operator/journal_recovery.h"
#include "operator/lifecycle.h"

namespace quorval::operator_::commands {

namespace {

core::CommandResult answer(JobReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return core::command_value(*reply);
}

}  // namespace

core::CommandResult operator_begin(OperatorState& state, ApprovedManifest manifest) {
  return answer(operator_::operator_begin(state, std::move(manifest)));
}
core::CommandResult operator_pause(OperatorState& state) {
  return answer(operator_::operator_pause(state));
}
core::CommandResult operator_resume(OperatorState& state) {
  return answer(operator_::operator_resume(state));
}
core::CommandResult operator_cancel(OperatorState& state) {
  return answer(operator_::operator_cancel(state));
}
core::CommandResult operator_complete(OperatorState& state) {
  return answer(operator_::operator_complete(state));
}
core::CommandResult operator_snapshot(const shell::AppHandle& app, OperatorState& state) {
  auto reply = operator_::operator_snapshot(state);
  if (reply && !reply->notice) {
    if (auto recovery = app->try_state<JournalRecoveryState>()) reply->notice = recovery->take_notice();
  }
  return answer(std::move(reply));
}
core::CommandResult operator_emergency_stop(OperatorState& state) {
  return answer(operator_::operator_emergency_stop(state));
}

core::CommandResult computer_cancel(OperatorState& state, std::string session_id) {
  return core::command_value(operator_::computer_cancel(state, session_id));
}

Task<core::CommandResult> computer_request(OperatorState& state, std::string session_id,
                                           std::string request_id, std::string operation,
                                           core::JsonValue arguments) {
  auto reply = operator_::computer_request(state, session_id, request_id, operation, arguments);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return core::command_value(*reply);
}

Task<core::CommandResult> operator_recover_attempts(shell::AppHandle app) {
  // The lambda captures a local and the job's handle is a local: g++ 12 miscounts a coroutine
  // parameter captured by a lambda and a temporary made inside a co_await expression.
  shell::AppHandle handle = app;
  auto job = handle->runtime().spawn_blocking([handle] { return recover_and_list_uncertain(handle); });
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string(kRecoveryUnfinished));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return core::command_value(**done);
}

core::CommandResult operator_uncertain_attempts(const shell::AppHandle& app) {
  auto listed = uncertain_attempts(app);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return core::command_value(*listed);
}

core::CommandResult operator_reconcile_attempt(const shell::AppHandle& app, std::string attempt_id,
                                               ReconciliationEvidence evidence) {
  auto recovery = app->try_state<JournalRecoveryState>();
  if (!recovery) return std::unexpected(std::string(kRecoveryStateMissing));
  auto verdict =
      operator_::operator_reconcile_attempt(journal_environment(app), *recovery, attempt_id, evidence);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return core::command_value(*verdict);
}

namespace {

constexpr std::string_view kObservationUnfinished = "The observation could not finish.";
constexpr std::string_view kNativeOperationUnfinished = "The native operation could not finish.";

// Runs one blocking native operation on the blocking pool and answers its record; `unfinished` is the
// answer when the job ended without one. The job and the app handle are locals: g++ 12 miscounts
// coroutine parameters captured by a lambda.
template <class Work>
Task<core::CommandResult> answer_from_pool(shell::AppHandle app, Work work, std::string_view unfinished) {
  shell::AppHandle handle = app;
  auto job = handle->runtime().spawn_blocking(std::move(work));
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string(unfinished));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return core::command_value(**done);
}

template <class Observe>
Task<core::CommandResult> observe_on_pool(shell::AppHandle app, Observe observe) {
  return answer_from_pool(std::move(app), std::move(observe), kObservationUnfinished);
}

}  // namespace

Task<core::CommandResult> operator_execute_text_intent(shell::AppHandle app, OperatorState& state,
                                                       std::string intent_id, std::string current_patient_id,
                                                       std::string current_payload_hash,
                                                       Identifiers identifiers) {
  shell::AppHandle handle = app;
  auto recovery = handle->try_state<JournalRecoveryState>();
  if (!recovery) co_return std::unexpected(std::string(kRecoveryStateMissing));
  // The handle keeps the registered states, the operator state among them, alive for the job.
  OperatorState* s = &state;
  auto run = [handle, recovery, s, intent_id = std::move(intent_id),
              patient_id = std::move(current_patient_id), payload_hash = std::move(current_payload_hash),
              identifiers = std::move(identifiers)]() mutable {
    const auto helper = operator_helper(*s);
    const auto journal = journal_environment(handle);
    const OperatorServices services{helper, journal, *recovery};
    return execute_text_intent(services, *s, std::move(intent_id), std::move(patient_id),
                               std::move(payload_hash), std::move(identifiers));
  };
  auto answer = answer_from_pool(handle, std::move(run), kNativeOperationUnfinished);
  co_return co_await std::move(answer);
}

Task<core::CommandResult> operator_execute_proposal(shell::AppHandle app, OperatorState& state,
                                                    OperatorGoal goal, UiSnapshot snapshot,
                                                    ModelActionProposal proposal, TraversalProgress progress,
                                                    Identifiers identifiers, std::string job_id,
                                                    std::string bundle_id, std::string payload_hash,
                                                    std::string logical_attempt_id) {
  shell::AppHandle handle = app;
  auto recovery = handle->try_state<JournalRecoveryState>();
  if (!recovery) co_return std::unexpected(std::string(kRecoveryStateMissing));
  OperatorState* s = &state;
  auto run = [handle, recovery, s, goal = std::move(goal), snapshot = std::move(snapshot),
              proposal = std::move(proposal), progress = std::move(progress),
              identifiers = std::move(identifiers), job_id = std::move(job_id),
              bundle_id = std::move(bundle_id), payload_hash = std::move(payload_hash),
              attempt_id = std::move(logical_attempt_id)]() mutable {
    const auto helper = operator_helper(*s);
    const auto journal = journal_environment(handle);
    const OperatorServices services{helper, journal, *recovery};
    return execute_model_proposal(services, *s, std::move(goal), std::move(snapshot), std::move(proposal),
                                  std::move(progress), std::move(identifiers), std::move(job_id),
                                  std::move(bundle_id), std::move(payload_hash), std::move(attempt_id));
  };
  auto answer = answer_from_pool(handle, std::move(run), kNativeOperationUnfinished);
  co_return co_await std::move(answer);
}

Task<core::CommandResult> operator_observe_foreground(shell::AppHandle app, OperatorState& state,
                                                      std::string patient_id, Identifiers identifiers,
                                                      std::optional<std::string> section) {
  OperatorState* s = &state;
  auto observe = [s, patient_id, identifiers, section] {
    auto helper = operator_helper(*s);
    return observe_foreground(*s, helper, patient_id, identifiers, section);
  };
  auto answer = observe_on_pool(app, std::move(observe));
  co_return co_await std::move(answer);
}

Task<core::CommandResult> operator_capture_snapshot(shell::AppHandle app, OperatorState& state,
                                                    std::string patient_id, Identifiers identifiers,
                                                    std::optional<std::string> section) {
  OperatorState* s = &state;
  auto observe = [s, patient_id, identifiers, section] {
    auto helper = operator_helper(*s);
    return capture_snapshot(*s, helper, patient_id, identifiers, section);
  };
  auto answer = observe_on_pool(app, std::move(observe));
  co_return co_await std::move(answer);
}

Task<core::CommandResult> operator_capture_foreground(shell::AppHandle app, OperatorState& state,
                                                      Identifiers identifiers) {
  OperatorState* s = &state;
  auto observe = [s, identifiers] {
    auto helper = operator_helper(*s);
    return capture_foreground(*s, helper, identifiers);
  };
  auto answer = observe_on_pool(app, std::move(observe));
  co_return co_await std::move(answer);
}

}  // namespace quorval::operator_::commands
