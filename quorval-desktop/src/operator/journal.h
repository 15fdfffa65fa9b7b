#pragma once

// The operator journal `operator-journal.sqlite3`: every native action of an approved job is written
// as an attempt before it runs, and its state moves as the action proceeds. A unique index keeps a
// commit-boundary attempt at most once per bundle and intent, across restarts; an attempt interrupted
// while acting is moved to uncertain at the next start and closed only by reconciliation.
//
// Proposal, expected transition and evidence are sealed tokens in the file; ids, hashes and states are
// plain so that the index and the recovery query work on them.
//
// An OperatorJournal is opened for one operation and closed by its holder; it belongs to one thread at
// a time. Several journals may be open on the file at once; SQLite's busy time-out serialises writers.
//
// JournalRecoveryState: the recovery lock makes recovery runs exclusive (a second one is answered at
// once); the ready flag is written under it and read without it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/credential_store.h"
#include "core/runtime.h"
#include "core/sealed_token.h"
#include "core/sqlite.h"
#include "operator/manifest.h"

namespace quorval::operator_ {

inline constexpr std::string_view kJournalFileName = core::kJournalFileName;
inline constexpr std::string_view kJournalNotReady =
    "The protected operator journal is not ready. Complete Quorval's OS keystore prompt and retry recovery "
    "before using native operator actions.";
inline constexpr std::string_view kRecoveryBusy =
    "Operator journal recovery is already waiting for the OS keystore.";
inline constexpr std::string_view kRecoveryUnfinished = "Operator journal recovery could not finish";
inline constexpr std::string_view kAttemptMissing = "journal attempt does not exist";
inline constexpr std::string_view kAttemptExists = "logical action attempt already exists";

enum class AttemptState : std::uint8_t { prepared, acting, committed, not_committed, uncertain, reconciled };

std::string_view attempt_state_word(AttemptState s) noexcept;
std::expected<AttemptState, std::string> attempt_state_from_word(std::string_view word);
bool is_allowed_transition(AttemptState from, AttemptState to) noexcept;

struct JournalAttempt {
  std::string attempt_id;
  std::string job_id;
  std::string bundle_id;
  std::optional<std::string> intent_id;
  std::string patient_id;
  std::string payload_hash;
  std::string action_id;
  std::string snapshot_hash;
  std::string proposal_json;             // plain JSON here, sealed in the file
  std::string expected_transition_json;  // plain JSON here, sealed in the file
  bool commit_boundary = false;
  AttemptState state = AttemptState::prepared;
  std::optional<std::string> evidence_json;  // plain JSON here, sealed in the file
};

// An acting attempt whose row cannot be read (its sealed columns are damaged or were sealed under
// another key): recovery moves its plain state to uncertain without reading it, keeps the row as it
// is, and reports it here instead of stopping.
struct QuarantinedAttempt {
  std::string attempt_id;
  std::string reason;
};

struct ActingRecovery {
  std::vector<std::string> uncertain;  // moved to uncertain as usual
  std::vector<QuarantinedAttempt> quarantined;
};

// What the journal needs of the application: its data folder and the OS credential store.
struct JournalEnvironment {
  std::function<std::expected<std::filesystem::path, std::string>()> data_folder;
  std::shared_ptr<core::CredentialStore> credentials;
};

class OperatorJournal {
 public:
  OperatorJournal(core::SealKey key, core::SqliteDatabase db) : key_(key), db_(std::move(db)) {}
  const core::SealKey& key() const { return key_; }
  core::SqliteDatabase& db() { return db_; }

 private:
  core::SealKey key_;
  core::SqliteDatabase db_;
};

class JournalRecoveryState {
 public:
  static constexpr std::string_view type_name =
      "quorval_desktop_lib::operator::commands::JournalRecoveryState";

  JournalRecoveryState() = default;
  // `credentials`: the store that keeps the journal key in place of the OS one (a test's memory store).
  explicit JournalRecoveryState(std::shared_ptr<core::CredentialStore> credentials)
      : credentials_(std::move(credentials)) {}

  bool ready() const noexcept { return ready_.load(); }
  // The sentence about the rows the last recovery set aside, given once: later calls get none.
  std::optional<std::string> take_notice();
  // Null: the OS credential store.
  const std::shared_ptr<core::CredentialStore>& credentials() const noexcept { return credentials_; }

 private:
  friend std::expected<std::vector<std::string>, std::string> recover_journal_attempts(
      const JournalEnvironment&, JournalRecoveryState&);
  std::mutex lock_;                  // held for a whole recovery run
  std::atomic<bool> broken_{false};  // a run ended abnormally while holding the lock
  std::atomic<bool> ready_{false};
  std::mutex notice_lock_;
  std::optional<std::string> notice_;                         // guarded by notice_lock_
  const std::shared_ptr<core::CredentialStore> credentials_;  // fixed after construction
};

// Creates the folder, gets the key, opens the file and applies the schema (WAL, synchronous FULL).
std::expected<OperatorJournal, std::string> open_operator_journal(const JournalEnvironment& env);
// The attempt with its sealed columns opened; nullopt when there is no such row.
std::expected<std::optional<JournalAttempt>, std::string> read_attempt(OperatorJournal& journal,
                                                                       std::string_view attempt_id);
std::expected<void, std::string> insert_attempt(OperatorJournal& journal, const JournalAttempt& attempt);
// Moves the attempt if the move is allowed and the stored state is still the one read (optimistic).
// Without evidence the stored evidence stays.
std::expected<void, std::string> transition_attempt(
    OperatorJournal& journal, std::string_view attempt_id, AttemptState target,
    std::optional<std::string_view> evidence_json = std::nullopt);
// Every prepared attempt (never sent) to not committed, no longer its intent's commit attempt; every
// acting attempt to uncertain. A row that cannot be read is quarantined, not a reason to stop;
// a failure of the file itself still stops the run.
std::expected<ActingRecovery, std::string> recover_acting_attempts(OperatorJournal& journal);
// Every uncertain attempt, oldest first, with its sealed columns opened; a damaged one is listed by
// its id alone.
std::expected<std::vector<JournalAttempt>, std::string> list_uncertain_attempts(OperatorJournal& journal);
// The sentence that tells the user about quarantined rows.
std::string quarantine_notice(const std::vector<QuarantinedAttempt>& quarantined);
// The start-up recovery run: the ids moved to uncertain (quarantined rows are not among them; they
// are named in the state's notice and logged once); empty when a run had already succeeded. Blocks
// on the credential store.
std::expected<std::vector<std::string>, std::string> recover_journal_attempts(const JournalEnvironment& env,
                                                                              JournalRecoveryState& state);
std::expected<OperatorJournal, std::string> ensure_journal_ready(const JournalEnvironment& env,
                                                                 const JournalRecoveryState& state);

// The verdict drawn from a scan of the record system.
CommitState reconciliation_verdict(const ReconciliationEvidence& evidence);

// The start-up job (call it on the blocking pool): one recovery run; a failure is logged, not returned,
// and native actions stay refused until a later run succeeds.
void recover_journal_at_startup(const JournalEnvironment& env, JournalRecoveryState& state);

// Command bodies. `operator_recover_attempts` runs the recovery on the blocking pool.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> operator_recover_attempts(
    core::BlockingPool& pool, std::shared_ptr<const JournalEnvironment> env,
    std::shared_ptr<JournalRecoveryState> state);
std::expected<CommitState, std::string> operator_reconcile_attempt(const JournalEnvironment& env,
                                                                   const JournalRecoveryState& state,
                                                                   std::string_view attempt_id,
                                                                   const ReconciliationEvidence& evidence);

}  // namespace quorval::operator_
