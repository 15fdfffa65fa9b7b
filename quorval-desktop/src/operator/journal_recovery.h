#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace quorval::operator_
