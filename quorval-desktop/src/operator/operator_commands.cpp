#include "operator/operator_commands.h"

#include "core/runtime.h"
#include "operator/journal_recovery.h"

namespace quorval::operator_ {

CommandResult computer_cancel(std::string /*session_id*/) {
  // No computer-use session can be registered in this build, so there is never one to cancel.
  return command_null();
}

Task<CommandResult> operator_recover_attempts(shell::AppHandle app) {
  auto done =
      co_await core::run_blocking(app->runtime().blocking(), [app] { return recover_journal_attempts(app); });
  if (!done) co_return std::unexpected(std::string(kRecoveryCouldNotFinish));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return command_value(**done);
}

}  // namespace quorval::operator_
