#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/app.h"

namespace quorval::operator_ {

inline constexpr std::string_view kRecoveryAlreadyWaiting =
    "Operator journal recovery is already waiting for the OS keystore.";

// Recovers the sealed operator journal: the ids of the attempts it moved to uncertain, or an error
// sentence. Blocking: call it on the blocking pool.
std::expected<std::vector<std::string>, std::string> recover_journal_attempts(const shell::AppHandle& app);

}  // namespace quorval::operator_
