#include "operator/journal.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <semaphore>
#include <string>

#include "core/credential_store_memory.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace quorval::operator_ {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTampered = "journal decryption failed (tampered or wrong key)";

class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.data_folder = [d = dir_ / "nested" / "app"]() -> std::expected<fs::path, std::string> { return d; };
    env_.credentials = store_;
  }

  fs::path file() const { return dir_ / "nested" / "app" / kJournalFileName; }

  OperatorJournal open() {
    auto j = open_operator_journal(env_);
    EXPECT_TRUE(j) << (j ? "" : j.error());
    return std::move(*j);
  }

  static JournalAttempt attempt(std::string id, std::optional<std::string> intent = "intent-1",
                                bool commit = true) {
    JournalAttempt a;
    a.attempt_id = std::move(id);
    a.job_id = "job-1";
    a.bundle_id = "bundle-1";
    a.intent_id = std::move(intent);
    a.patient_id = "patient-7";
    a.payload_hash = std::string(64, 'a');
    a.action_id = "action-1";
    a.snapshot_hash = "hash-before";
    a.proposal_json = R"({"action_id":"action-1","kind":"confirm"})";
    a.expected_transition_json = R"({"description":"note saved"})";
    a.commit_boundary = commit;
    return a;
  }

  // Runs one statement straight on the file, as another program (or a damaged disk) would.
  void raw_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  quorval::testing::TempDir tmp_{"qv-journal"};
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<core::MemoryCredentialStore> store_ = std::make_shared<core::MemoryCredentialStore>();
  JournalEnvironment env_;
};

// The journal holds patient and job ids: under a wide umask its folder is 0700 and the file and its
// -wal and -shm 0600; a journal that is a link (or whose -wal is) is refused and left as it is.
TEST_F(JournalFile, IsPrivateWhateverTheUmaskAndNeverFollowsALink) {
  struct Case {
    const char* name;
    std::string planted;  // a link planted beside the journal, or empty
  };
  const fs::path folder = dir_ / "nested" / "app";
  for (const auto& c : {Case{"fresh", ""}, Case{"journal is a link", std::string(kJournalFileName)},
                        Case{"-wal is a link", std::string(kJournalFileName) + "-wal"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "nested");
    auto target = dir_ / "theirs";
    fs::remove(target);
    { std::ofstream(target) << "theirs"; }
    if (!c.planted.empty()) {
      fs::create_directories(folder);
      fs::create_symlink(target, folder / c.planted);
    }
    const mode_t old = ::umask(022);
    auto j = open_operator_journal(env_);
    if (j) {
      EXPECT_TRUE(insert_attempt(*j, attempt("a-1")).has_value());
    }
    ::umask(old);
    struct stat st {};
    // Folders the journal made are private; in the link cases the test made them itself.
    for (auto p :
         c.planted.empty() ? std::vector<fs::path>{dir_ / "nested", folder} : std::vector<fs::path>{folder}) {
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      if (c.planted.empty()) {
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
      }
    }
    if (c.planted.empty()) {
      ASSERT_TRUE(j) << j.error();
      for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(::lstat((file().string() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
      }
      continue;
    }
    ASSERT_FALSE(j);
    EXPECT_NE(j.error().find("is a link; it was not followed"), std::string::npos) << j.error();
    EXPECT_TRUE(fs::is_symlink(folder / c.planted));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  }
}

// A journal written before files carried a version (its table and index, version 0) keeps its rows and
// is taken as the first version; one a newer program wrote is refused with the sentence, untouched.
TEST_F(JournalFile, OlderFilesOpenAndANewerOneIsRefusedUntouched) {
  {
    auto j = open();
    ASSERT_TRUE(insert_attempt(j, attempt("a-1")).has_value());
  }
  raw_sql("PRAGMA user_version = 0");
  {
    auto j = open();
    EXPECT_EQ(read_attempt(j, "a-1").value().value().proposal_json, attempt("a-1").proposal_json);
    EXPECT_EQ(j.db().query_text("PRAGMA user_version").value(), "1");
  }
  raw_sql("PRAGMA user_version = 2");
  const std::string before = quorval::testing::read_file(file());
  auto refused = open_operator_journal(env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The operator journal was written by a newer version of Quorval; update Quorval to use it.");
  EXPECT_EQ(quorval::testing::read_file(file()), before);
}

TEST_F(JournalFile, PragmasReadBackAsWalAndFull) {
  auto j = open();
  EXPECT_EQ(j.db().query_text("PRAGMA journal_mode").value_or("?"), "wal");
  EXPECT_EQ(j.db().query_text("PRAGMA synchronous").value_or("?"), "2");  // FULL
}

TEST_F(JournalFile, ActingAttemptSurvivesRestartAsUncertainAndIsReconciledWithSealedEvidence) {
  {
    auto j = open();
    ASSERT_TRUE(insert_attempt(j, attempt("a-1")));
    ASSERT_TRUE(transition_attempt(j, "a-1", AttemptState::acting, R"({"step":"sent"})"));
    ASSERT_TRUE(insert_attempt(j, attempt("a-2", std::nullopt, false)));  // stays prepared
  }  // the process ends with the action in flight

  JournalRecoveryState recovery;
  EXPECT_EQ(operator_reconcile_attempt(env_, recovery, "a-1", {}).error(), kJournalNotReady);
  auto moved = recover_journal_attempts(env_, recovery);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, std::vector<std::string>{"a-1"});
  EXPECT_TRUE(recovery.ready());
  // A later run touches nothing, even when the key could no longer be read.
  store_->fail_always(core::CredentialError{core::CredentialError::Kind::unavailable, "gone"});
  EXPECT_EQ(recover_journal_attempts(env_, recovery).value(), std::vector<std::string>{});
  store_->fail_always(std::nullopt);

  {
    auto j = open();
    auto a = read_attempt(j, "a-1").value();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->state, AttemptState::uncertain);
    EXPECT_EQ(a->evidence_json.value_or(""), R"({"step":"sent"})");  // no evidence given: kept
    EXPECT_EQ(read_attempt(j, "a-2").value()->state, AttemptState::not_committed);  // never sent
  }

  ReconciliationEvidence evidence{.patient_matches = true, .scan_complete = true};
  auto verdict = operator_reconcile_attempt(env_, recovery, "a-1", evidence);
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(*verdict, CommitState::not_committed);
  EXPECT_EQ(operator_reconcile_attempt(env_, recovery, "a-1", evidence).error(),
            "only an uncertain action can be reconciled");
  EXPECT_EQ(operator_reconcile_attempt(env_, recovery, "nope", evidence).error(), kAttemptMissing);

  auto j = open();
  auto a = read_attempt(j, "a-1").value();
  EXPECT_EQ(a->state, AttemptState::reconciled);
  EXPECT_EQ(
      a->evidence_json.value_or(""),
      R"({"patient_matches":true,"scan_complete":true,"resulting_ehr_id":null,"exact_effect_visible":false,)"
      R"("matching_author":false,"matching_time_window":false,"contradictory_candidate":false})");
  // In the file the evidence is a token, not the JSON.
  auto stmt = j.db()
                  .prepare("SELECT evidence_json, proposal_json FROM operator_attempts WHERE attempt_id = ?1")
                  .value();
  ASSERT_TRUE(stmt.bind(1, std::string_view("a-1")));
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.column_text(0).find("patient_matches"), std::string::npos);
  EXPECT_EQ(stmt.column_text(1).find("action-1"), std::string::npos);
}

// After a crash: a commit still prepared was never sent, so recovery ends it and frees its intent;
// the uncertain attempts are listed with what was sent; an ambiguous verdict leaves the attempt
// uncertain with its evidence kept, and only a decided one closes it.
TEST_F(JournalFile, RecoveryEndsPreparedCommitsListsUncertainOnesAndKeepsAmbiguousVerdicts) {
  {
    auto j = open();
    ASSERT_TRUE(insert_attempt(j, attempt("p-1", "intent-1")));
    ASSERT_TRUE(insert_attempt(j, attempt("u-1", "intent-2")));
    ASSERT_TRUE(transition_attempt(j, "u-1", AttemptState::acting));
  }
  JournalRecoveryState recovery;
  ASSERT_EQ(recover_journal_attempts(env_, recovery).value(), std::vector<std::string>{"u-1"});
  auto j = open();
  auto p = read_attempt(j, "p-1").value();
  EXPECT_EQ(p->state, AttemptState::not_committed);
  EXPECT_FALSE(p->commit_boundary);
  EXPECT_TRUE(insert_attempt(j, attempt("p-2", "intent-1")));
  ASSERT_TRUE(transition_attempt(j, "p-2", AttemptState::not_committed));

  auto listed = list_uncertain_attempts(j);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].attempt_id, "u-1");
  EXPECT_EQ((*listed)[0].proposal_json, attempt("u-1").proposal_json);

  const ReconciliationEvidence unclear{.patient_matches = true, .scan_complete = false};
  ASSERT_EQ(operator_reconcile_attempt(env_, recovery, "u-1", unclear).value(), CommitState::ambiguous);
  auto u = read_attempt(j, "u-1").value();
  EXPECT_EQ(u->state, AttemptState::uncertain);
  EXPECT_EQ(u->evidence_json, core::write_json(unclear).value());
  EXPECT_EQ(list_uncertain_attempts(j).value().size(), 1u);

  const ReconciliationEvidence found{.patient_matches = true, .scan_complete = true, .resulting_ehr_id = "n-9"};
  ASSERT_EQ(operator_reconcile_attempt(env_, recovery, "u-1", found).value(), CommitState::committed);
  EXPECT_EQ(read_attempt(j, "u-1").value()->state, AttemptState::reconciled);
  EXPECT_TRUE(list_uncertain_attempts(j).value().empty());
}

TEST_F(JournalFile, UniqueIndexRefusesSecondCommitAttemptOfBundleAndIntent) {
  auto j = open();
  ASSERT_TRUE(insert_attempt(j, attempt("a-1")));
  ASSERT_TRUE(transition_attempt(j, "a-1", AttemptState::not_committed));
  EXPECT_EQ(insert_attempt(j, attempt("a-2")).error(), kAttemptExists);
  EXPECT_EQ(insert_attempt(j, attempt("a-1", "intent-2")).error(), kAttemptExists);  // same id
  EXPECT_TRUE(insert_attempt(j, attempt("a-3", "intent-1", false)));
  EXPECT_TRUE(insert_attempt(j, attempt("a-4", std::nullopt, true)));
  EXPECT_TRUE(insert_attempt(j, attempt("a-5", std::nullopt, true)));
  auto other_bundle = attempt("a-6");
  other_bundle.bundle_id = "bundle-2";
  EXPECT_TRUE(insert_attempt(j, other_bundle));
  auto not_prepared = attempt("a-7", "intent-9");
  not_prepared.state = AttemptState::acting;
  EXPECT_EQ(insert_attempt(j, not_prepared).error(), "new journal attempt must start prepared");
}

TEST_F(JournalFile, TransitionsOutsideTheTableAreRefused) {
  auto j = open();
  ASSERT_TRUE(insert_attempt(j, attempt("a-1")));
  EXPECT_EQ(transition_attempt(j, "a-1", AttemptState::committed).error(),
            "invalid journal transition: prepared -> committed");
  EXPECT_EQ(transition_attempt(j, "a-1", AttemptState::prepared).error(),
            "invalid journal transition: prepared -> prepared");
  ASSERT_TRUE(transition_attempt(j, "a-1", AttemptState::acting));
  ASSERT_TRUE(transition_attempt(j, "a-1", AttemptState::committed, R"({"v":1})"));
  EXPECT_EQ(transition_attempt(j, "a-1", AttemptState::acting).error(),
            "invalid journal transition: committed -> acting");
  EXPECT_EQ(transition_attempt(j, "missing", AttemptState::acting).error(), kAttemptMissing);
}

TEST_F(JournalFile, TamperedSealedColumnAndUnknownStateFailTheRead) {
  {
    auto j = open();
    ASSERT_TRUE(insert_attempt(j, attempt("a-1")));
    ASSERT_TRUE(insert_attempt(j, attempt("a-2", "intent-2")));
  }
  // Flip one character of the sealed proposal (keeping it valid base64).
  raw_sql(
      "UPDATE operator_attempts SET proposal_json = "
      "CASE substr(proposal_json, 30, 1) WHEN 'A' THEN substr(proposal_json, 1, 29) || 'B' || "
      "substr(proposal_json, 31) "
      "ELSE substr(proposal_json, 1, 29) || 'A' || substr(proposal_json, 31) END WHERE attempt_id = 'a-1'");
  raw_sql("UPDATE operator_attempts SET state = 'done' WHERE attempt_id = 'a-2'");
  auto j = open();
  EXPECT_EQ(read_attempt(j, "a-1").error(), kTampered);
  EXPECT_EQ(transition_attempt(j, "a-1", AttemptState::acting).error(), kTampered);
  EXPECT_EQ(read_attempt(j, "a-2").error(), "unknown journal attempt state: done");
  EXPECT_FALSE(read_attempt(j, "a-3").value().has_value());
}

// One interrupted attempt whose sealed columns no longer open must not keep every other one (and
// every native action) waiting: it is set aside as uncertain, untouched otherwise, and said once.
TEST_F(JournalFile, DamagedActingRowIsQuarantinedAndTheOthersAreRecovered) {
  {
    auto j = open();
    for (const char* id : {"a-1", "a-2", "a-3"}) {
      ASSERT_TRUE(insert_attempt(j, attempt(id, std::string("intent-") + id)));
      ASSERT_TRUE(transition_attempt(j, id, AttemptState::acting));
    }
  }
  raw_sql(
      "UPDATE operator_attempts SET proposal_json = "
      "CASE substr(proposal_json, 30, 1) WHEN 'A' THEN substr(proposal_json, 1, 29) || 'B' || "
      "substr(proposal_json, 31) "
      "ELSE substr(proposal_json, 1, 29) || 'A' || substr(proposal_json, 31) END WHERE attempt_id = 'a-2'");
  auto sealed_columns = [&] {
    auto j = open();
    return j.db()
        .query_text(
            "SELECT proposal_json || expected_transition_json FROM operator_attempts WHERE attempt_id = "
            "'a-2'")
        .value_or("?");
  };
  const std::string damaged = sealed_columns();

  JournalRecoveryState recovery;
  auto moved = recover_journal_attempts(env_, recovery);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (std::vector<std::string>{"a-1", "a-3"}));
  EXPECT_TRUE(recovery.ready());
  EXPECT_EQ(recovery.take_notice(),
            "The operator journal could not read 1 interrupted action(s) (a-2: " + std::string(kTampered) +
                "); they are kept as uncertain and must be checked in the record system by hand.");
  EXPECT_EQ(recovery.take_notice(), std::nullopt);  // said once

  auto j = open();
  EXPECT_EQ(j.db().query_text("SELECT state FROM operator_attempts WHERE attempt_id = 'a-2'").value_or("?"),
            "uncertain");
  EXPECT_EQ(sealed_columns(), damaged);  // kept as found
  EXPECT_EQ(read_attempt(j, "a-1").value()->state, AttemptState::uncertain);
  EXPECT_EQ(read_attempt(j, "a-3").value()->state, AttemptState::uncertain);
  // It still holds its intent: no second commit of it can be journalled.
  EXPECT_EQ(insert_attempt(j, attempt("a-4", "intent-a-2")).error(), kAttemptExists);

  // The next start finds nothing left acting and says nothing more.
  JournalRecoveryState next;
  EXPECT_EQ(recover_journal_attempts(env_, next).value(), std::vector<std::string>{});
  EXPECT_EQ(next.take_notice(), std::nullopt);
}

TEST_F(JournalFile, FailedRecoveryLeavesJournalNotReadyUntilARunSucceeds) {
  { auto j = open(); }  // a journal to recover: its key has to be read
  JournalRecoveryState recovery;
  store_->fail_next(core::MemoryCredentialStore::Op::get,
                    {core::CredentialError::Kind::unavailable, "no bus"});
  EXPECT_EQ(recover_journal_attempts(env_, recovery).error(), "keystore unavailable: no bus");
  EXPECT_FALSE(recovery.ready());
  EXPECT_EQ(ensure_journal_ready(env_, recovery).error(), kJournalNotReady);
  EXPECT_TRUE(recover_journal_attempts(env_, recovery).value().empty());
  EXPECT_TRUE(recovery.ready());
  EXPECT_TRUE(ensure_journal_ready(env_, recovery));
}

// A first start: recovery finds no journal, is ready at once and asks the keyring for nothing; the
// key is made when the first row is written.
TEST_F(JournalFile, RecoveryOfAFirstStartMakesNoKeyAndTheFirstRowDoes) {
  JournalRecoveryState recovery;
  auto ids = recover_journal_attempts(env_, recovery);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_TRUE(ids->empty());
  EXPECT_TRUE(recovery.ready());
  EXPECT_EQ(store_->calls(core::MemoryCredentialStore::Op::get), 0u);
  EXPECT_EQ(store_->size(), 0u) << "no key at launch";
  EXPECT_FALSE(fs::exists(file()));
  auto j = ensure_journal_ready(env_, recovery);
  ASSERT_TRUE(j) << j.error();
  ASSERT_TRUE(insert_attempt(*j, attempt("a-1")));
  EXPECT_EQ(store_->size(), 1u) << "made for the first row";
}

TEST_F(JournalFile, CommandRunsRecoveryOnTheBlockingPool) {
  core::Runtime runtime;
  auto env = std::make_shared<const JournalEnvironment>(env_);
  auto recovery = std::make_shared<JournalRecoveryState>();
  auto r = runtime.block_on(operator_recover_attempts(runtime.blocking(), env, recovery),
                            std::chrono::seconds(10));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error();
  EXPECT_TRUE(recovery->ready());
}

// A keystore that holds every read until released, as an unanswered OS prompt does.
class PromptingStore final : public core::CredentialStore {
 public:
  std::expected<std::optional<std::string>, core::CredentialError> get(std::string_view s,
                                                                       std::string_view a) override {
    reading.release();
    answer.acquire();
    return inner.get(s, a);
  }
  std::expected<void, core::CredentialError> set(std::string_view s, std::string_view a,
                                                 std::string_view secret) override {
    return inner.set(s, a, secret);
  }
  std::expected<void, core::CredentialError> remove(std::string_view s, std::string_view a) override {
    return inner.remove(s, a);
  }
  std::binary_semaphore reading{0};
  std::counting_semaphore<8> answer{0};
  core::MemoryCredentialStore inner;
};

TEST_F(JournalFile, SecondRecoveryWhileTheFirstWaitsOnTheKeystoreIsAnsweredAtOnce) {
  { auto j = open(); }  // a journal to recover: its key has to be read
  auto prompting = std::make_shared<PromptingStore>();
  env_.credentials = prompting;
  JournalRecoveryState recovery;
  auto first = std::async(std::launch::async, [&] { return recover_journal_attempts(env_, recovery); });
  ASSERT_TRUE(prompting->reading.try_acquire_for(std::chrono::seconds(10)));
  EXPECT_EQ(recover_journal_attempts(env_, recovery).error(), kRecoveryBusy);
  EXPECT_FALSE(recovery.ready());
  prompting->answer.release(2);  // the first read, and the re-read under the creation lock
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ids = first.get();
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_TRUE(ids->empty());
  EXPECT_TRUE(recovery.ready());
}

TEST(ReconciliationVerdict, FirstMatchingRuleDecides) {
  using E = ReconciliationEvidence;
  struct Case {
    E evidence;
    CommitState verdict;
  };
  const std::vector<Case> cases = {
      {E{.patient_matches = false, .scan_complete = true, .resulting_ehr_id = "ehr-1"},
       CommitState::ambiguous},
      {E{.patient_matches = true, .resulting_ehr_id = "ehr-1", .contradictory_candidate = true},
       CommitState::ambiguous},
      {E{.patient_matches = true, .resulting_ehr_id = "ehr-1"}, CommitState::committed},
      {E{.patient_matches = true,
         .scan_complete = true,
         .exact_effect_visible = true,
         .matching_author = true,
         .matching_time_window = true},
       CommitState::committed},
      {E{.patient_matches = true,
         .scan_complete = true,
         .exact_effect_visible = true,
         .matching_time_window = true},
       CommitState::ambiguous},
      {E{.patient_matches = true, .scan_complete = false}, CommitState::ambiguous},
      {E{.patient_matches = true, .scan_complete = true}, CommitState::not_committed},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(reconciliation_verdict(cases[i].evidence), cases[i].verdict) << i;
}

}  // namespace
}  // namespace quorval::operator_
