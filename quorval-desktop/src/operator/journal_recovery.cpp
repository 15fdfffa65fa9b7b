#include "operator/journal_recovery.h"

#include "operator/journal_recovery_state.h"

namespace quorval::operator_ {

std::expected<std::vector<std::string>, std::string> recover_journal_attempts(const shell::AppHandle& app) {
  auto state = app->try_state<JournalRecoveryState>();
  if (!state) return std::unexpected("operator journal state is not registered");
  std::unique_lock lock(state->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string(kRecoveryAlreadyWaiting));
  if (state->journal_ready) return std::vector<std::string>{};
  // The sealed journal is not part of this build yet: nothing to recover, and it stays not ready.
  return std::vector<std::string>{};
}

}  // namespace quorval::operator_
