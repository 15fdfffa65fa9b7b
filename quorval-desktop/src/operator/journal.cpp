#include "operator/journal.h"

#include <array>
#include <system_error>
#include <utility>

#include "core/json_record.h"
#include "core/logging.h"
#include "core/private_file.h"
#include "core/sqlite_schema.h"

namespace quorval::operator_ {
namespace {

constexpr std::array<std::string_view, 6> kStateWords = {"prepared",      "acting",    "committed",
                                                         "not_committed", "uncertain", "reconciled"};

// The journal's schema versions. The first is the schema of the files written before versions were
// kept; a later change of the table is a step appended here, never an edit of an earlier one.
constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS operator_attempts (
  attempt_id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  bundle_id TEXT NOT NULL,
  intent_id TEXT,
  patient_id TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  action_id TEXT NOT NULL,
  snapshot_hash TEXT NOT NULL,
  proposal_json TEXT NOT NULL,
  expected_transition_json TEXT NOT NULL,
  commit_boundary INTEGER NOT NULL,
  state TEXT NOT NULL,
  evidence_json TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_operator_commit_intent
  ON operator_attempts (bundle_id, intent_id)
  WHERE commit_boundary = 1 AND intent_id IS NOT NULL;
)sql";
constexpr std::array<std::string_view, 1> kSchemaSteps = {kSchemaV1};
constexpr core::SqliteSchema kSchema{kSchemaSteps,
                                     "The operator journal was written by a newer version of Quorval; update "
                                     "Quorval to use it."};

constexpr std::string_view kSelectAttempt =
    "SELECT attempt_id, job_id, bundle_id, intent_id, patient_id, payload_hash, action_id, snapshot_hash, "
    "proposal_json, expected_transition_json, commit_boundary, state, evidence_json "
    "FROM operator_attempts WHERE attempt_id = ?1";
constexpr std::string_view kInsertAttempt =
    "INSERT INTO operator_attempts (attempt_id, job_id, bundle_id, intent_id, patient_id, payload_hash, "
    "action_id, snapshot_hash, proposal_json, expected_transition_json, commit_boundary, state, "
    "evidence_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr std::string_view kUpdateState =
    "UPDATE operator_attempts SET state = ?1, evidence_json = COALESCE(?2, evidence_json) "
    "WHERE attempt_id = ?3 AND state = ?4";
constexpr std::string_view kSelectActing = "SELECT attempt_id FROM operator_attempts WHERE state = 'acting'";
constexpr std::string_view kSelectUncertain =
    "SELECT attempt_id FROM operator_attempts WHERE state = 'uncertain' ORDER BY rowid";
// A row still prepared was never sent (it says acting before anything is): it ends not committed and
// stops counting as its intent's commit attempt, so the intent can be carried out after all.
constexpr std::string_view kEndPrepared =
    "UPDATE operator_attempts SET state = 'not_committed', commit_boundary = 0 WHERE state = 'prepared'";
// An ambiguous verdict keeps the attempt uncertain; its evidence is kept.
constexpr std::string_view kKeepUncertainEvidence =
    "UPDATE operator_attempts SET evidence_json = ?1 WHERE attempt_id = ?2 AND state = 'uncertain'";
// The plain state only: the sealed columns of a quarantined row stay as they were found.
constexpr std::string_view kQuarantineActing =
    "UPDATE operator_attempts SET state = 'uncertain' WHERE attempt_id = ?1 AND state = 'acting'";

core::SqlParam optional_text(const std::optional<std::string>& s) {
  if (!s) return std::monostate{};
  return std::string_view(*s);
}

std::expected<std::string, std::string> seal(OperatorJournal& journal, std::string_view plain) {
  auto t = core::seal_journal_token(journal.key(), plain);
  if (!t) return std::unexpected(std::string("journal encryption failed"));
  return t;
}

std::expected<void, std::string> bind_all(core::SqliteStatement& stmt,
                                          std::initializer_list<core::SqlParam> params) {
  int i = 1;
  for (const auto& p : params) {
    auto r = stmt.bind(i++, p);
    if (!r) return std::unexpected(r.error().message);
  }
  return {};
}

}  // namespace

std::string_view attempt_state_word(AttemptState s) noexcept {
  return kStateWords[static_cast<std::size_t>(s)];
}

std::expected<AttemptState, std::string> attempt_state_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kStateWords.size(); ++i)
    if (kStateWords[i] == word) return static_cast<AttemptState>(i);
  return std::unexpected("unknown journal attempt state: " + std::string(word));
}

bool is_allowed_transition(AttemptState from, AttemptState to) noexcept {
  using S = AttemptState;
  switch (from) {
    case S::prepared:
      return to == S::acting || to == S::not_committed;
    case S::acting:
      return to == S::committed || to == S::not_committed || to == S::uncertain;
    case S::uncertain:
      return to == S::reconciled;
    case S::committed:
    case S::not_committed:
    case S::reconciled:
      return false;
  }
  return false;
}

std::expected<OperatorJournal, std::string> open_operator_journal(const JournalEnvironment& env) {
  if (!env.data_folder) return std::unexpected(std::string("Application data folder unavailable"));
  auto folder = env.data_folder();
  if (!folder) return std::unexpected(folder.error());
  if (auto made = core::ensure_private_folder(*folder); !made) return std::unexpected(made.error());
  if (!env.credentials) return std::unexpected(std::string("keystore unavailable: no credential store"));
  auto key = core::journal_key(*env.credentials, *folder);
  if (!key) return std::unexpected(std::move(key.error().message));
  auto db = core::SqliteDatabase::open(*folder / kJournalFileName, std::chrono::milliseconds(5000));
  if (!db) return std::unexpected(db.error().message);
  // A newer program's journal is refused before anything here could change it.
  if (auto known = core::refuse_newer_schema(*db, kSchema); !known)
    return std::unexpected(known.error().message);
  if (auto wal = core::use_durable_wal(*db); !wal) return std::unexpected(wal.error().message);
  auto schema = core::apply_schema(*db, kSchema);
  if (!schema) return std::unexpected(schema.error().message);
  return OperatorJournal(*key, std::move(*db));
}

namespace {

// Why a row could not be read: the database failed, or the row itself is damaged (an unknown state
// word, a sealed column that does not open).
struct ReadFailure {
  std::string message;
  bool row_damaged = false;
};

std::expected<std::optional<JournalAttempt>, ReadFailure> read_row(OperatorJournal& journal,
                                                                   std::string_view attempt_id) {
  auto db_failure = [](std::string m) { return std::unexpected(ReadFailure{std::move(m), false}); };
  auto damaged = [](std::string m) { return std::unexpected(ReadFailure{std::move(m), true}); };
  auto stmt = journal.db().cached(kSelectAttempt);
  if (!stmt) return db_failure(stmt.error().message);
  auto& s = **stmt;
  if (auto b = s.bind(1, attempt_id); !b) return db_failure(b.error().message);
  auto row = s.step();
  if (!row) return db_failure(row.error().message);
  if (!*row) return std::optional<JournalAttempt>{};
  JournalAttempt a;
  a.attempt_id = s.column_text(0);
  a.job_id = s.column_text(1);
  a.bundle_id = s.column_text(2);
  a.intent_id = s.column_optional_text(3);
  a.patient_id = s.column_text(4);
  a.payload_hash = s.column_text(5);
  a.action_id = s.column_text(6);
  a.snapshot_hash = s.column_text(7);
  const std::string sealed_proposal = s.column_text(8);
  const std::string sealed_transition = s.column_text(9);
  a.commit_boundary = s.column_int(10) != 0;
  auto state = attempt_state_from_word(s.column_text(11));
  const auto sealed_evidence = s.column_optional_text(12);
  s.reset();
  if (!state) return damaged(state.error());
  a.state = *state;
  auto proposal = core::open_journal_token(journal.key(), sealed_proposal);
  if (!proposal) return damaged(proposal.error());
  a.proposal_json = std::move(*proposal);
  auto transition = core::open_journal_token(journal.key(), sealed_transition);
  if (!transition) return damaged(transition.error());
  a.expected_transition_json = std::move(*transition);
  if (sealed_evidence) {
    auto evidence = core::open_journal_token(journal.key(), *sealed_evidence);
    if (!evidence) return damaged(evidence.error());
    a.evidence_json = std::move(*evidence);
  }
  return std::optional<JournalAttempt>(std::move(a));
}

}  // namespace

std::expected<std::optional<JournalAttempt>, std::string> read_attempt(OperatorJournal& journal,
                                                                       std::string_view attempt_id) {
  auto row = read_row(journal, attempt_id);
  if (!row) return std::unexpected(std::move(row.error().message));
  return std::move(*row);
}

std::expected<void, std::string> insert_attempt(OperatorJournal& journal, const JournalAttempt& a) {
  if (a.state != AttemptState::prepared)
    return std::unexpected(std::string("new journal attempt must start prepared"));
  auto proposal = seal(journal, a.proposal_json);
  if (!proposal) return std::unexpected(proposal.error());
  auto transition = seal(journal, a.expected_transition_json);
  if (!transition) return std::unexpected(transition.error());
  std::optional<std::string> evidence;
  if (a.evidence_json) {
    auto e = seal(journal, *a.evidence_json);
    if (!e) return std::unexpected(e.error());
    evidence = std::move(*e);
  }
  auto stmt = journal.db().prepare(kInsertAttempt);
  if (!stmt) return std::unexpected(stmt.error().message);
  auto bound = bind_all(*stmt, {a.attempt_id, a.job_id, a.bundle_id, optional_text(a.intent_id), a.patient_id,
                                a.payload_hash, a.action_id, a.snapshot_hash, std::string_view(*proposal),
                                std::string_view(*transition), std::int64_t{a.commit_boundary ? 1 : 0},
                                attempt_state_word(AttemptState::prepared), optional_text(evidence)});
  if (!bound) return std::unexpected(bound.error());
  auto ran = stmt->run();
  if (!ran) {
    if (ran.error().message.find("UNIQUE") != std::string::npos)
      return std::unexpected(std::string(kAttemptExists));
    return std::unexpected(ran.error().message);
  }
  return {};
}

std::expected<void, std::string> transition_attempt(OperatorJournal& journal, std::string_view attempt_id,
                                                    AttemptState target,
                                                    std::optional<std::string_view> evidence_json) {
  auto current = read_attempt(journal, attempt_id);
  if (!current) return std::unexpected(current.error());
  if (!current->has_value()) return std::unexpected(std::string(kAttemptMissing));
  const AttemptState from = (*current)->state;
  if (!is_allowed_transition(from, target))
    return std::unexpected("invalid journal transition: " + std::string(attempt_state_word(from)) + " -> " +
                           std::string(attempt_state_word(target)));
  std::optional<std::string> sealed;
  if (evidence_json) {
    auto e = seal(journal, *evidence_json);
    if (!e) return std::unexpected(e.error());
    sealed = std::move(*e);
  }
  auto stmt = journal.db().prepare(kUpdateState);
  if (!stmt) return std::unexpected(stmt.error().message);
  auto bound = bind_all(
      *stmt, {attempt_state_word(target), optional_text(sealed), attempt_id, attempt_state_word(from)});
  if (!bound) return std::unexpected(bound.error());
  auto changed = stmt->run();
  if (!changed) return std::unexpected(changed.error().message);
  if (*changed != 1)
    return std::unexpected(std::string("journal transition lost an optimistic concurrency race"));
  return {};
}

namespace {

// The attempt ids a one-column query selects.
std::expected<std::vector<std::string>, std::string> select_attempt_ids(OperatorJournal& journal,
                                                                        std::string_view sql) {
  std::vector<std::string> ids;
  auto stmt = journal.db().cached(sql);
  if (!stmt) return std::unexpected(stmt.error().message);
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) break;
    ids.push_back((*stmt)->column_text(0));
  }
  (*stmt)->reset();
  return ids;
}

}  // namespace

std::expected<std::vector<JournalAttempt>, std::string> list_uncertain_attempts(OperatorJournal& journal) {
  auto selected = select_attempt_ids(journal, kSelectUncertain);
  if (!selected) return std::unexpected(std::move(selected.error()));
  const std::vector<std::string>& ids = *selected;
  std::vector<JournalAttempt> out;
  for (const auto& id : ids) {
    auto row = read_row(journal, id);
    if (!row) {
      if (!row.error().row_damaged) return std::unexpected(std::move(row.error().message));
      // A damaged row is still an uncertain attempt: it is listed with what can be read of it.
      JournalAttempt damaged;
      damaged.attempt_id = id;
      damaged.state = AttemptState::uncertain;
      out.push_back(std::move(damaged));
      continue;
    }
    if (*row) out.push_back(std::move(**row));
  }
  return out;
}

std::expected<ActingRecovery, std::string> recover_acting_attempts(OperatorJournal& journal) {
  if (auto ended = journal.db().exec(kEndPrepared); !ended) return std::unexpected(ended.error().message);
  auto selected = select_attempt_ids(journal, kSelectActing);
  if (!selected) return std::unexpected(std::move(selected.error()));
  const std::vector<std::string>& ids = *selected;
  ActingRecovery result;
  for (const auto& id : ids) {
    auto moved = transition_attempt(journal, id, AttemptState::uncertain);
    if (moved) {
      result.uncertain.push_back(id);
      continue;
    }
    // Only a row that cannot be read is set aside; any other failure is the file's and stops the run.
    auto readable = read_row(journal, id);
    if (readable || !readable.error().row_damaged) return std::unexpected(moved.error());
    auto stmt = journal.db().prepare(kQuarantineActing);
    if (!stmt) return std::unexpected(stmt.error().message);
    if (auto b = stmt->bind(1, std::string_view(id)); !b) return std::unexpected(b.error().message);
    auto changed = stmt->run();
    if (!changed) return std::unexpected(changed.error().message);
    if (*changed != 1)
      return std::unexpected(std::string("journal transition lost an optimistic concurrency race"));
    result.quarantined.push_back(QuarantinedAttempt{id, readable.error().message});
  }
  return result;
}

std::string quarantine_notice(const std::vector<QuarantinedAttempt>& quarantined) {
  std::string list;
  for (const auto& q : quarantined) {
    if (!list.empty()) list += "; ";
    list += q.attempt_id + ": " + q.reason;
  }
  return "The operator journal could not read " + std::to_string(quarantined.size()) +
         " interrupted action(s) (" + list +
         "); they are kept as uncertain and must be checked in the record system by hand.";
}

std::optional<std::string> JournalRecoveryState::take_notice() {
  std::lock_guard lock(notice_lock_);
  return std::exchange(notice_, std::nullopt);
}

std::expected<std::vector<std::string>, std::string> recover_journal_attempts(const JournalEnvironment& env,
                                                                              JournalRecoveryState& state) {
  std::unique_lock lock(state.lock_, std::try_to_lock);
  if (!lock.owns_lock() || state.broken_.load()) return std::unexpected(std::string(kRecoveryBusy));
  if (state.ready_.load()) return std::vector<std::string>{};
  // Marked broken until the run ends normally: an exception out of here leaves later runs refused,
  // as a lock left by a failed holder would.
  state.broken_.store(true);
  std::expected<std::vector<std::string>, std::string> result;
  // No journal yet: nothing can have been left acting, and the key is made by the first row's write,
  // not here, so a first start asks nothing of the keyring before anyone uses the operator.
  bool no_journal = false;
  if (env.data_folder) {
    if (auto folder = env.data_folder()) {
      std::error_code ec;
      no_journal = !std::filesystem::exists(*folder / kJournalFileName, ec) && !ec;
    }
  }
  if (no_journal) {
    result = std::vector<std::string>{};
  } else {
    auto journal = open_operator_journal(env);
    if (!journal) {
      result = std::unexpected(journal.error());
    } else if (auto recovered = recover_acting_attempts(*journal); !recovered) {
      result = std::unexpected(recovered.error());
    } else {
      result = std::move(recovered->uncertain);
      if (!recovered->quarantined.empty()) {
        auto notice = quarantine_notice(recovered->quarantined);
        core::logger("quorval_desktop_lib::operator::journal")->warn("{}", notice);
        std::lock_guard notice_lock(state.notice_lock_);
        state.notice_ = std::move(notice);
      }
    }
  }  // the journal closes before readiness is announced
  if (result) state.ready_.store(true);
  state.broken_.store(false);
  return result;
}

void recover_journal_at_startup(const JournalEnvironment& env, JournalRecoveryState& state) {
  auto ids = recover_journal_attempts(env, state);
  if (!ids) {
    core::logger("quorval_desktop_lib")->error("operator journal recovery failed: {}", ids.error());
    return;
  }
  core::logger("quorval_desktop_lib::operator::journal")
      ->info("operator journal recovered; {} attempt(s) moved to uncertain", ids->size());
}

std::expected<OperatorJournal, std::string> ensure_journal_ready(const JournalEnvironment& env,
                                                                 const JournalRecoveryState& state) {
  if (!state.ready()) return std::unexpected(std::string(kJournalNotReady));
  return open_operator_journal(env);
}

CommitState reconciliation_verdict(const ReconciliationEvidence& e) {
  if (!e.patient_matches || e.contradictory_candidate) return CommitState::ambiguous;
  if (e.resulting_ehr_id) return CommitState::committed;
  if (e.exact_effect_visible && e.matching_author && e.matching_time_window) return CommitState::committed;
  if (e.exact_effect_visible || !e.scan_complete) return CommitState::ambiguous;
  return CommitState::not_committed;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> operator_recover_attempts(
    core::BlockingPool& pool, std::shared_ptr<const JournalEnvironment> env,
    std::shared_ptr<JournalRecoveryState> state) {
  auto job = core::run_blocking(pool, [env, state] { return recover_journal_attempts(*env, *state); });
  auto finished = co_await std::move(job);
  if (!finished) co_return std::unexpected(std::string(kRecoveryUnfinished));
  co_return std::move(*finished);
}

std::expected<CommitState, std::string> operator_reconcile_attempt(const JournalEnvironment& env,
                                                                   const JournalRecoveryState& state,
                                                                   std::string_view attempt_id,
                                                                   const ReconciliationEvidence& evidence) {
  if (!state.ready()) return std::unexpected(std::string(kJournalNotReady));
  auto journal = open_operator_journal(env);
  if (!journal) return std::unexpected(journal.error());
  auto attempt = read_attempt(*journal, attempt_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (!attempt->has_value()) return std::unexpected(std::string(kAttemptMissing));
  if ((*attempt)->state != AttemptState::uncertain)
    return std::unexpected(std::string("only an uncertain action can be reconciled"));
  const CommitState verdict = reconciliation_verdict(evidence);
  auto text = core::write_json(evidence);
  if (!text) return std::unexpected(text.error().message);
  if (verdict == CommitState::ambiguous) {
    // Not known either way: the attempt stays uncertain, for a later scan, with this one's evidence.
    auto sealed = seal(*journal, *text);
    if (!sealed) return std::unexpected(sealed.error());
    auto stmt = journal->db().prepare(kKeepUncertainEvidence);
    if (!stmt) return std::unexpected(stmt.error().message);
    if (auto b = bind_all(*stmt, {std::string_view(*sealed), attempt_id}); !b)
      return std::unexpected(b.error());
    auto changed = stmt->run();
    if (!changed) return std::unexpected(changed.error().message);
    if (*changed != 1) return std::unexpected(std::string("only an uncertain action can be reconciled"));
    return verdict;
  }
  auto moved = transition_attempt(*journal, attempt_id, AttemptState::reconciled, *text);
  if (!moved) return std::unexpected(moved.error());
  return verdict;
}

}  // namespace quorval::operator_
