#include "operator/operator_commands.h"

#include <utility>

#include "core/runtime.h"
#include "operator/computer_use.h"
#include "operator/journal_recovery.h"
#include "operator/lifecycle.h"

namespace quorval::operator_::commands {

namespace {

CommandResult answer(JobReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return command_value(*reply);
}

}  // namespace

CommandResult operator_begin(OperatorState& state, ApprovedManifest manifest) {
  return answer(operator_::operator_begin(state, std::move(manifest)));
}
CommandResult operator_pause(OperatorState& state) {
  return answer(operator_::operator_pause(state));
}
CommandResult operator_resume(OperatorState& state) {
  return answer(operator_::operator_resume(state));
}
CommandResult operator_cancel(OperatorState& state) {
  return answer(operator_::operator_cancel(state));
}
CommandResult operator_complete(OperatorState& state) {
  return answer(operator_::operator_complete(state));
}
CommandResult operator_snapshot(OperatorState& state) {
  return answer(operator_::operator_snapshot(state));
}
CommandResult operator_emergency_stop(OperatorState& state) {
  return answer(operator_::operator_emergency_stop(state));
}

CommandResult computer_cancel(OperatorState& state, std::string session_id) {
  return command_value(operator_::computer_cancel(state, session_id));
}

Task<CommandResult> computer_request(OperatorState& state, std::string session_id, std::string request_id,
                                     std::string operation, core::JsonValue arguments) {
  auto reply = operator_::computer_request(state, session_id, request_id, operation, arguments);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return command_value(*reply);
}

Task<CommandResult> operator_recover_attempts(shell::AppHandle app) {
  // The lambda captures a local and the job's handle is a local: g++ 12 miscounts a coroutine
  // parameter captured by a lambda and a temporary made inside a co_await expression.
  shell::AppHandle handle = app;
  auto job = handle->runtime().spawn_blocking([handle] { return recover_journal_attempts(handle); });
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string(kRecoveryCouldNotFinish));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return command_value(**done);
}

}  // namespace quorval::operator_::commands
