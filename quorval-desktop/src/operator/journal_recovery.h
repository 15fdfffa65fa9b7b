#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/app.h"

namespace quorval::operator_ {

struct JournalEnvironment;

// The journal's folder and credential store as the running program has them.
JournalEnvironment journal_environment(const shell::AppHandle& app);

// Recovers the sealed operator journal: the ids of the attempts it moved to uncertain, or an error
// sentence. Blocking: call it on the blocking pool.
std::expected<std::vector<std::string>, std::string> recover_journal_attempts(const shell::AppHandle& app);

}  // namespace quorval::operator_
