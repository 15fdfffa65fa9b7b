#pragma once

// Whether the sealed operator journal has been recovered. One recovery at a time holds `mutex`
// (a second one fails at once instead of queueing behind a keystore prompt).

#include <mutex>
#include <string_view>

namespace quorval::operator_ {

struct JournalRecoveryState {
  static constexpr std::string_view type_name =
      "quorval_desktop_lib::operator::commands::JournalRecoveryState";

  std::mutex mutex;
  bool journal_ready = false;  // guarded by mutex; set by a successful recover_journal_attempts
};

}  // namespace quorval::operator_
