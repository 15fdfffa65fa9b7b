#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"
#include "shell/app.h"

namespace quorval::operator_ {

struct JournalEnvironment;

inline constexpr std::string_view kRecoveryStateMissing = "operator journal state is not registered";

// The journal's folder and credential store as the running program has them: the store registered
// with its JournalRecoveryState, else the OS credential store.
JournalEnvironment journal_environment(const shell::AppHandle& app);

// Recovers the sealed operator journal: the ids of the attempts it moved to uncertain, or an error
// sentence. Blocking: call it on the blocking pool.
std::expected<std::vector<std::string>, std::string> recover_journal_attempts(const shell::AppHandle& app);

// Runs the recovery, then answers the ids of every attempt now uncertain (those of earlier runs
// included, oldest first): what the clinician must resolve. Blocking.
std::expected<std::vector<std::string>, std::string> recover_and_list_uncertain(const shell::AppHandle& app);

// Every uncertain attempt with what was sent, as JSON objects: `attempt_id`, `job_id`, `bundle_id`,
// `intent_id`, `action_id`, `patient_id`, `sent` (the proposal or intent the act was made from; null
// when the row is damaged), `evidence` (the last evidence kept; null when none). Blocking.
std::expected<core::JsonValue, std::string> uncertain_attempts(const shell::AppHandle& app);

}  // namespace quorval::operator_
