#include "operator/operator_commands.h"

#include "core/runtime.h"
#include "operator/journal_recovery.h"

namespace quorval::operator_ {

CommandResult computer_cancel(std::string /*session_id*/) {
  // No computer-use session can be registered in this build, so there is never one to cancel.
  return command_null();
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

}  // namespace quorval::operator_
