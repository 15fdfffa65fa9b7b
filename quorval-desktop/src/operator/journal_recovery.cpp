#include "operator/journal_recovery.h"

#include "core/credential_store.h"
#include "operator/journal.h"

namespace quorval::operator_ {

JournalEnvironment journal_environment(const shell::AppHandle& app) {
  std::filesystem::path folder = app->paths().data_dir;
  JournalEnvironment env;
  env.data_folder = [folder]() -> std::expected<std::filesystem::path, std::string> { return folder; };
  auto state = app->try_state<JournalRecoveryState>();
  env.credentials = state && state->credentials() ? state->credentials() : core::make_secret_service_store();
  return env;
}

std::expected<std::vector<std::string>, std::string> recover_journal_attempts(const shell::AppHandle& app) {
  auto state = app->try_state<JournalRecoveryState>();
  if (!state) return std::unexpected(std::string(kRecoveryStateMissing));
  return recover_journal_attempts(journal_environment(app), *state);
}

}  // namespace quorval::operator_
