#include "operator/journal_recovery.h"

#include "core/credential_store.h"
#include "core/json_reader.h"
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

namespace {

core::JsonValue json_or_null(const std::string& text) {
  if (text.empty()) return core::JsonValue();
  auto parsed = core::parse_json(text);
  return parsed ? std::move(*parsed) : core::JsonValue(text);
}

core::JsonValue text_or_null(const std::optional<std::string>& s) {
  return s ? core::JsonValue(*s) : core::JsonValue();
}

}  // namespace

std::expected<std::vector<std::string>, std::string> recover_and_list_uncertain(const shell::AppHandle& app) {
  auto state = app->try_state<JournalRecoveryState>();
  if (!state) return std::unexpected(std::string(kRecoveryStateMissing));
  const auto env = journal_environment(app);
  if (auto recovered = recover_journal_attempts(env, *state); !recovered)
    return std::unexpected(std::move(recovered.error()));
  auto journal = ensure_journal_ready(env, *state);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto listed = list_uncertain_attempts(*journal);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> ids;
  for (const auto& a : *listed) ids.push_back(a.attempt_id);
  return ids;
}

std::expected<core::JsonValue, std::string> uncertain_attempts(const shell::AppHandle& app) {
  auto state = app->try_state<JournalRecoveryState>();
  if (!state) return std::unexpected(std::string(kRecoveryStateMissing));
  auto journal = ensure_journal_ready(journal_environment(app), *state);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto listed = list_uncertain_attempts(*journal);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto out = core::JsonValue::array();
  for (const auto& a : *listed) {
    auto o = core::JsonValue::object();
    o.set("attempt_id", core::JsonValue(a.attempt_id));
    o.set("job_id", core::JsonValue(a.job_id));
    o.set("bundle_id", core::JsonValue(a.bundle_id));
    o.set("intent_id", text_or_null(a.intent_id));
    o.set("action_id", core::JsonValue(a.action_id));
    o.set("patient_id", core::JsonValue(a.patient_id));
    o.set("sent", json_or_null(a.proposal_json));
    o.set("evidence", a.evidence_json ? json_or_null(*a.evidence_json) : core::JsonValue());
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace quorval::operator_
