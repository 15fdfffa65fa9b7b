// Proposal and text intent execution end to end: the real journal file, the stand-in helper in
// screen mode, the job lifecycle; then the same paths as the web interface calls them, through the
// command dispatcher on the headless shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "app/app_windows.h"
#include "app/command_dispatcher.h"
#include "core/credential_store_memory.h"
#include "core/json_reader.h"
#include "operator/execution.h"
#include "operator/foreground.h"
#include "operator/lifecycle.h"
#include "operator/native_fake.h"
#include "operator/perception.h"
#include "shell/headless/headless_app.h"
#include "support/temp_dir.h"

namespace quorval::operator_ {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNote = "Patient reports no chest pain since the last visit.";
const std::vector<ObservedIdentifier> kIds = {{"mrn", "12345", false}, {"dob", "07/03/1985", false}};

json screen() {
  return {{"application", "Fake EHR"},
          {"window_title", "Chart - Jane Smith"},
          {"focused_role", "edit"},
          {"focused_node", "note"},
          {"focused_value", ""},
          {"visible_text", "Jane Smith MRN 12345 DOB 07/03/1985"},
          {"scope", {{"window", 42}}},
          {"nodes", json::array({
                        // A hidden namesake first in tree order, far from the visible button.
                        {{"id", "save"},
                         {"role", "button"},
                         {"name", "Save"},
                         {"visible", false},
                         {"bounds", {{"x", 500}, {"y", 500}, {"width", 10}, {"height", 10}}}},
                        {{"id", "note"},
                         {"role", "edit"},
                         {"name", "Note"},
                         {"value", ""},
                         {"visible", true},
                         {"editable", true},
                         {"bounds", {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 20}}}},
                        {{"id", "save"},
                         {"role", "button"},
                         {"name", "Save"},
                         {"visible", true},
                         {"bounds", {{"x", 10}, {"y", 50}, {"width", 40}, {"height", 20}}}},
                    })}};
}

ApprovedManifest manifest() {
  ApprovedManifest m;
  m.job_id = "job-1";
  m.bundle_id = "bundle-1";
  m.patient_id = "patient-1";
  m.payload_hash = kHash;
  m.lease_token = "lease";
  m.lease_expires_at_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch() + 1h)
                                     .count());
  m.selected_intent_ids = {"i1", "n1"};
  auto effect = core::JsonValue::object();
  effect.set("text", core::JsonValue(kNote));
  m.intents = {ApprovedIntent{"i1", "order", "Save the order", nullptr, {}, false},
               ApprovedIntent{"n1", "note", "Add a note", effect, {}, false}};
  return m;
}

OperatorGoal write_goal() {
  OperatorGoal g;
  g.goal_id = "goal-1";
  g.patient_id = "patient-1";
  g.description = "save the order";
  g.capability = GoalCapability::write;
  g.max_steps = 10;
  g.max_repeated_snapshots = 3;
  g.approved_intent_id = "i1";
  return g;
}

// A click on the visible Save button, the order's commit.
ModelActionProposal save_click(const UiSnapshot& s, std::optional<std::string> expected_text) {
  ModelActionProposal p;
  p.action_id = "act-1";
  p.snapshot_id = s.snapshot_id;
  p.screenshot_hash = s.screenshot_hash;
  p.kind = ActionKind::click;
  p.target = NodeTarget{"save"};
  p.target_evidence = "Save button";
  p.rationale = "save the order";
  p.expected_transition = ExpectedTransition{"order saved", std::nullopt, std::move(expected_text), true};
  p.confidence = 0.9f;
  p.commit_boundary = true;
  return p;
}

// The attempt as the journal file has it; none when there is no such row.
std::optional<JournalAttempt> stored_attempt(const JournalEnvironment& env, std::string_view id) {
  auto j = open_operator_journal(env);
  EXPECT_TRUE(j) << (j ? "" : j.error());
  if (!j) return std::nullopt;
  auto a = read_attempt(*j, id);
  EXPECT_TRUE(a) << (a ? "" : a.error());
  return a.value_or(std::nullopt);
}

// The input actions the helper was asked for.
std::size_t count_acts(const testing::FakeNative& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.requests())
    if (r.find("\"operation\":\"act\"") != std::string::npos) ++n;
  return n;
}

// One program run: its own operator state, helper and journal recovery, on a shared data folder.
struct ProgramRun {
  ProgramRun(testing::FakeNative& fake, const JournalEnvironment& env)
      : helper(operator_helper(state, fake.options())), services{helper, env, recovery, 10ms} {
    platform::reset_this_thread_observation();
    auto recovered = recover_journal_attempts(env, recovery);
    EXPECT_TRUE(recovered) << (recovered ? "" : recovered.error());
    EXPECT_TRUE(operator_begin(state, manifest()));
    auto observed = observe_foreground(state, helper, "patient-1", kIds, "orders");
    EXPECT_TRUE(observed) << (observed ? "" : observed.error());
  }
  OperatorState state;
  JournalRecoveryState recovery;
  platform::NativeHelper helper;
  OperatorServices services;
};

class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.data_folder = [d = dir_]() -> std::expected<fs::path, std::string> { return d; };
    env_.credentials = store_;
    fake.scenario({{"screen", screen()}});
    run_ = std::make_unique<ProgramRun>(fake, env_);
  }
  void TearDown() override {
    run_.reset();
    EXPECT_THAT(testing::child_processes(), ::testing::IsEmpty());
  }

  UiSnapshot model_snapshot() {
    auto s = build_ui_snapshot(run_->helper, run_->state.clock(), "patient-1", kIds, "orders");
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return *s;
  }

  std::expected<StepRecord, std::string> execute(const UiSnapshot& s, ModelActionProposal p,
                                                 std::string attempt = "attempt-1") {
    return execute_model_proposal(run_->services, run_->state, write_goal(), s, std::move(p),
                                  TraversalProgress{}, kIds, "job-1", "bundle-1", kHash, std::move(attempt));
  }

  std::optional<JournalAttempt> attempt(std::string_view id) { return stored_attempt(env_, id); }

  IntentOutcome outcome(std::string_view intent) {
    auto job = run_->state.job().lock();
    return (*job)->outcomes.at(std::string(intent));
  }

  std::size_t act_requests() const { return count_acts(fake); }

  testing::FakeNative fake;
  quorval::testing::TempDir tmp_{"qv-exec"};
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<core::MemoryCredentialStore> store_ = std::make_shared<core::MemoryCredentialStore>();
  JournalEnvironment env_;
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(ExecutionTest, VerifiedCommitStepEndsCommittedAtTheVisibleTarget) {
  const auto s = model_snapshot();
  auto step = execute(s, save_click(s, "Save"));
  ASSERT_TRUE(step) << step.error();
  EXPECT_TRUE(step->transition_verified);
  EXPECT_FALSE(step->failure);
  // The click went to the visible button's centre, not to the hidden namesake listed first.
  ASSERT_TRUE(step->action);
  const auto& click = std::get<ClickAction>(*step->action);
  EXPECT_EQ(click.x, 30);
  EXPECT_EQ(click.y, 60);

  auto a = attempt("attempt-1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, AttemptState::committed);
  EXPECT_THAT(a->evidence_json.value_or(""), HasSubstr("\"transition_verified\":true"));
  EXPECT_EQ(outcome("i1").status, OutcomeStatus::succeeded);
  EXPECT_EQ(outcome("i1").before_hash, s.screenshot_hash);

  // The same intent again, with a new attempt id: the journal refuses it before anything is sent.
  const auto again = model_snapshot();
  EXPECT_EQ(execute(again, save_click(again, "Save"), "attempt-2").error(), kAttemptExists);
  EXPECT_EQ(act_requests(), 1u);
}

TEST_F(ExecutionTest, MissingExpectedTextEndsUncertainWithAFailedOutcome) {
  const auto s = model_snapshot();
  auto step = execute(s, save_click(s, "Order saved"));
  ASSERT_TRUE(step) << step.error();
  EXPECT_FALSE(step->transition_verified);
  EXPECT_EQ(step->failure, std::string(kPostconditionMissing));
  EXPECT_EQ(attempt("attempt-1")->state, AttemptState::uncertain);
  const auto o = outcome("i1");
  EXPECT_EQ(o.status, OutcomeStatus::failed);
  EXPECT_EQ(core::write_json(o.failure).value(),
            R"({"commit_state":"uncertain","reason":"expected postcondition was not observed"})");
}

TEST_F(ExecutionTest, PauseDuringASlowActEndsUncertainWithInputStopped) {
  const auto s = model_snapshot();
  fake.scenario({{"screen", screen()}, {"operations", {{"act", {{"screen", true}, {"delay_ms", 5000}}}}}});
  const auto before = fake.requests().size();
  auto running = std::async(std::launch::async, [&] {
    platform::reset_this_thread_observation();
    return execute(s, save_click(s, "Save"));
  });
  ASSERT_TRUE(fake.wait_for_requests(before + 2));  // the fresh observation, then the act
  ASSERT_TRUE(operator_pause(run_->state));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto step = running.get();
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(step->failure, std::string(platform::sentence::kInputStopped));
  EXPECT_FALSE(step->transition_verified);
  EXPECT_EQ(attempt("attempt-1")->state, AttemptState::uncertain);
}

TEST_F(ExecutionTest, DeniedProposalIsAnsweredAndLeavesNoJournalRow) {
  const auto s = model_snapshot();
  auto p = save_click(s, "Save");
  p.confidence = 0.5f;
  auto step = execute(s, p);
  ASSERT_TRUE(step) << step.error();
  EXPECT_FALSE(step->decision.allowed);
  EXPECT_EQ(step->decision.reason, "model action confidence is below policy threshold");
  EXPECT_EQ(step->failure, std::string(kPolicyBlocked));
  EXPECT_FALSE(attempt("attempt-1"));
  EXPECT_EQ(act_requests(), 0u);
}

TEST_F(ExecutionTest, ApprovedNoteIsTypedOnceAndRefusedAgainAlsoAfterARestart) {
  auto job = execute_text_intent(run_->services, run_->state, "n1", "patient-1", kHash, kIds);
  ASSERT_TRUE(job) << job.error();
  const auto& o = job->outcomes.at("n1");
  EXPECT_EQ(o.status, OutcomeStatus::succeeded);
  ASSERT_EQ(o.observed_postconditions.size(), 1u);
  EXPECT_THAT(core::write_json(o.observed_postconditions[0]).value(),
              HasSubstr(R"("actual":"approved text present")"));
  EXPECT_EQ(act_requests(), 1u);
  auto a = attempt(text_intent_attempt_id("bundle-1", "n1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, AttemptState::committed);
  EXPECT_TRUE(a->commit_boundary);

  EXPECT_EQ(execute_text_intent(run_->services, run_->state, "n1", "patient-1", kHash, kIds).error(),
            kIntentAlreadyAttempted);

  // A new program run: the job record starts empty, only the journal remembers the write.
  run_ = std::make_unique<ProgramRun>(fake, env_);
  EXPECT_EQ(execute_text_intent(run_->services, run_->state, "n1", "patient-1", kHash, kIds).error(),
            kIntentAlreadyAttempted);
  EXPECT_EQ(act_requests(), 1u);
}

// The journal file refuses some state changes, as a full or failing disk would: every path still
// ends with a recorded outcome and a snapshot that says what happened.
TEST_F(ExecutionTest, TextIntentEndsWithARecordedOutcomeWhenTheJournalFailsAroundTheWrite) {
  struct Case {
    const char* name;
    const char* refused_states;  // SQL list of the states the journal cannot take
    OutcomeStatus status;
    std::size_t typed;
    AttemptState row;
    bool notice;
  };
  const Case cases[] = {
      {"cannot move to acting", "'acting'", OutcomeStatus::failed, 0, AttemptState::not_committed, false},
      {"cannot keep the outcome", "'committed'", OutcomeStatus::succeeded, 1, AttemptState::acting, true},
      {"cannot move to acting nor close", "'acting', 'not_committed'", OutcomeStatus::failed, 0,
       AttemptState::prepared, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / kJournalFileName);
    fs::remove(dir_ / (std::string(kJournalFileName) + "-wal"));
    fs::remove(dir_ / (std::string(kJournalFileName) + "-shm"));
    run_ = std::make_unique<ProgramRun>(fake, env_);
    const auto typed_before = act_requests();
    {
      auto j = open_operator_journal(env_);
      ASSERT_TRUE(j) << j.error();
      ASSERT_TRUE(j->db().exec(std::string("CREATE TRIGGER refuse BEFORE UPDATE ON operator_attempts WHEN "
                                           "NEW.state IN (") +
                               c.refused_states + ") BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"));
    }
    auto job = execute_text_intent(run_->services, run_->state, "n1", "patient-1", kHash, kIds);
    ASSERT_TRUE(job) << job.error();
    ASSERT_TRUE(job->outcomes.contains("n1"));
    EXPECT_EQ(job->outcomes.at("n1").status, c.status);
    EXPECT_EQ(act_requests() - typed_before, c.typed);
    EXPECT_EQ(job->notice.has_value(), c.notice);
    if (c.notice) {
      EXPECT_THAT(*job->notice, HasSubstr("disk I/O error"));
    }
    if (c.status == OutcomeStatus::failed) {
      EXPECT_THAT(core::write_json(job->outcomes.at("n1").failure).value(),
                  HasSubstr("could not record the start of the write"));
    }
    auto row = attempt(text_intent_attempt_id("bundle-1", "n1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, c.row);
    // Claimed once: a second call is refused, never typed again.
    EXPECT_EQ(execute_text_intent(run_->services, run_->state, "n1", "patient-1", kHash, kIds).error(),
              kIntentAlreadyAttempted);
    EXPECT_EQ(act_requests() - typed_before, c.typed);
  }
}

// A click that was sent keeps its outcome when the journal cannot take its last state: the job must
// not read "not attempted" for a write that reached the record.
TEST_F(ExecutionTest, ASentCommitKeepsItsOutcomeWhenTheJournalCannotCloseIt) {
  {
    auto j = open_operator_journal(env_);
    ASSERT_TRUE(j) << j.error();
    ASSERT_TRUE(j->db().exec("CREATE TRIGGER refuse BEFORE UPDATE ON operator_attempts WHEN NEW.state IN "
                             "('committed', 'uncertain') BEGIN SELECT RAISE(ABORT, 'database is locked'); END;"));
  }
  const auto s = model_snapshot();
  auto step = execute(s, save_click(s, "Save"));
  ASSERT_FALSE(step);
  EXPECT_THAT(step.error(), HasSubstr("database is locked"));
  EXPECT_EQ(act_requests(), 1u);
  EXPECT_EQ(outcome("i1").status, OutcomeStatus::succeeded);
  EXPECT_EQ(attempt("attempt-1")->state, AttemptState::acting);
}

TEST_F(ExecutionTest, TextIntentIsRefusedUntilRecoveryHasRun) {
  JournalRecoveryState not_recovered;
  OperatorServices services{run_->helper, env_, not_recovered, 10ms};
  EXPECT_EQ(execute_text_intent(services, run_->state, "n1", "patient-1", kHash, kIds).error(),
            kJournalNotReady);
  EXPECT_EQ(act_requests(), 0u);
}

// The field as read back after a write, held against the approved text: the whole text, once more
// than before, after normalising line endings and trailing white space only.
TEST(TypedTextCheck, WholeTextOnceMoreThanBeforeCommitsAndAnythingElseSaysWhereItDiffers) {
  const std::string note200 = std::string(120, 'a') + std::string(80, 'b');
  const std::string ending = "Patient reports no chest pain since the last visit.";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::string text;
    bool committed;
    std::optional<std::size_t> seen;
    std::size_t expected;
    std::optional<std::size_t> first_difference;
  };
  const Case cases[] = {
      {"typed into an empty field", "", note200, note200, true, 200, 200, std::nullopt},
      {"appended after what was there", "BP 120/80. ", "BP 120/80. " + ending, ending, true, 62, 62,
       std::nullopt},
      {"cut at 150 characters", "", note200.substr(0, 150), note200, false, 150, 200, 150},
      {"same first 24 characters, other ending", "", ending.substr(0, 24) + "chest pain", ending, false, 34,
       51, 24},
      {"the field already held the text and nothing arrived", ending, ending, ending, false, 51, 102, 51},
      {"the field held it and it arrived once more", ending, ending + ending, ending, true, 102, 102,
       std::nullopt},
      {"typed twice", "", ending + ending, ending, false, 102, 51, 51},
      {"line endings and trailing blanks differ only", "", "Line one\r\nLine two  \r\n",
       "Line one  \nLine two\n", true, 17, 17, std::nullopt},
      {"reformatted inside the text", "", "Line one Line two", "Line one\nLine two", false, 17, 17, 8},
      {"no value read back", "", std::nullopt, ending, false, std::nullopt, 51, std::nullopt},
      // The bytes first differ inside the tenth character: the position is that character's.
      {"characters, not bytes", "",
       "Temp 38.5 \xC2\xB1"
       "C",
       "Temp 38.5 \xC2\xB0"
       "C",
       false, 12, 12, 10},
      {"white space only cannot be verified", "", "   ", "   ", false, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_typed_text(c.before, c.after, c.text);
    EXPECT_EQ(got.committed, c.committed);
    EXPECT_EQ(got.seen_chars, c.seen);
    EXPECT_EQ(got.expected_chars, c.expected);
    EXPECT_EQ(got.first_difference, c.first_difference);
  }
}

// Every refusal before the intent is claimed: its own sentence, nothing typed, nothing claimed and no
// journal row, so the same call can be made again once the cause is gone.
TEST_F(ExecutionTest, TextIntentRefusalsBeforeTheClaimTypeAndClaimNothing) {
  struct Case {
    std::string sentence;
    std::function<void(OperatorJob&)> job = [](OperatorJob&) {};
    std::string intent = "n1";
    std::string patient = "patient-1";
    std::string payload = kHash;
    std::vector<ObservedIdentifier> ids = kIds;
  };
  const Case cases[] = {
      {.sentence = "no active operator job", .job = [](OperatorJob& j) { j.manifest.reset(); }},
      {.sentence = "operator is paused", .job = [](OperatorJob& j) { j.status = OperatorStatus::paused; }},
      {.sentence = "operator emergency stop is active",
       .job = [](OperatorJob& j) { j.status = OperatorStatus::emergency_stopped; }},
      {.sentence = "operator is not ready to act",
       .job = [](OperatorJob& j) { j.status = OperatorStatus::leased; }},
      {.sentence = "operator lease has expired",
       .job = [](OperatorJob& j) { j.manifest->lease_expires_at_ms = 1; }},
      {.sentence = "current patient does not match approved patient", .patient = "patient-2"},
      {.sentence = "current payload hash does not match approval", .payload = std::string(64, 'f')},
      {.sentence = "no verified foreground observation is available",
       .job = [](OperatorJob& j) { j.last_observation.reset(); }},
      {.sentence = "foreground application or window changed after patient verification",
       .job = [](OperatorJob& j) { j.last_observation->window_title = "Chart - John Doe"; }},
      {.sentence = "patient identifiers are no longer verified in the foreground window",
       .ids = {{"mrn", "12345", false}, {"dob", "01/01/1900", false}}},
      // Three verified at the observation, two of them still on screen: not enough.
      {.sentence = "patient identifiers are no longer verified in the foreground window",
       .job =
           [](OperatorJob& j) {
             j.last_observation->identifiers.push_back({"name", "Jane Smith", true});
           }},
      {.sentence = "intent was not selected in the approved manifest", .intent = "i9"},
      {.sentence = std::string(kIntentAlreadyAttempted),
       .job = [](OperatorJob& j) { j.commit_attempts.insert("n1"); }},
      {.sentence = "approved intent is missing",
       .job = [](OperatorJob& j) { j.manifest->selected_intent_ids.push_back("ghost"); },
       .intent = "ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    run_ = std::make_unique<ProgramRun>(fake, env_);
    std::set<std::string> claimed;
    {
      auto job = run_->state.job().lock();
      c.job(**job);
      claimed = (*job)->commit_attempts;
    }
    const auto typed = act_requests();
    auto got = execute_text_intent(run_->services, run_->state, c.intent, c.patient, c.payload, c.ids);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.sentence);
    EXPECT_EQ(act_requests(), typed);
    EXPECT_EQ((*run_->state.job().lock())->commit_attempts, claimed);
    EXPECT_FALSE(attempt(text_intent_attempt_id("bundle-1", c.intent)));
  }
}

// After the claim every path records an outcome: what was typed, how the field read back, and the
// failure object the interface shows.
TEST_F(ExecutionTest, TextIntentOutcomesAfterTheClaim) {
  const std::string note200 = std::string("Follow-up in two weeks. ") + std::string(176, 'x');
  ASSERT_EQ(note200.size(), 200u);
  const json context_first = {{"screen", true}};
  struct Case {
    const char* name;
    std::function<void(ApprovedIntent&)> intent;
    json scenario;
    OutcomeStatus status;
    std::string failure;  // the failure object as JSON; "null" when there is none
    std::size_t typed;
    bool after_hash;
    AttemptState row;
  };
  auto with_screen = [](json changes) {
    json sc = screen();
    for (auto& [k, v] : changes.items()) sc[k] = v;
    return sc;
  };
  auto read_back = [&](json patch) {
    return json{{"screen", screen()},
                {"operations",
                 {{"context", json::array({context_first, {{"screen", true}, {"screen_patch", patch}}})}}}};
  };
  const std::string expected_51 = R"("expected_chars":51,)";
  const Case cases[] = {
      {"a 200-character note arrives whole",
       [&](ApprovedIntent& i) { i.effect.set("text", core::JsonValue(note200)); }, json{{"screen", screen()}},
       OutcomeStatus::succeeded, "null", 1, true, AttemptState::committed},
      {"the field keeps only 150 of 200 characters",
       [&](ApprovedIntent& i) { i.effect.set("text", core::JsonValue(note200)); },
       read_back({{"focused_value", note200.substr(0, 150)}}), OutcomeStatus::failed,
       R"({"commit_state":"uncertain","expected_chars":200,"first_difference":150,)"
       R"("reason":"focused accessible value did not verify inserted text","seen_chars":150})",
       1, true, AttemptState::uncertain},
      {"same first 24 characters, another ending", [](ApprovedIntent&) {},
       read_back({{"focused_value", kNote.substr(0, 24) + "xxxxxx"}}), OutcomeStatus::failed,
       "{\"commit_state\":\"uncertain\"," + expected_51 +
           R"("first_difference":24,"reason":"focused accessible value did not verify inserted text","seen_chars":30})",
       1, true, AttemptState::uncertain},
      {"the field already held the note and nothing arrived", [](ApprovedIntent&) {},
       json{{"screen", with_screen({{"focused_value", kNote}})},
            {"operations",
             {{"context", json::array({context_first,
                                       {{"screen", true}, {"screen_patch", {{"focused_value", kNote}}}}})}}}},
       OutcomeStatus::failed,
       R"({"commit_state":"uncertain","expected_chars":102,"first_difference":51,)"
       R"("reason":"focused accessible value did not verify inserted text","seen_chars":51})",
       1, true, AttemptState::uncertain},
      {"no value read back", [](ApprovedIntent&) {}, read_back({{"focused_value", nullptr}}),
       OutcomeStatus::failed,
       "{\"commit_state\":\"uncertain\"," + expected_51 +
           R"("first_difference":null,"reason":"focused accessible value did not verify inserted text","seen_chars":null})",
       1, true, AttemptState::uncertain},
      {"kind differs from note only in case", [](ApprovedIntent& i) { i.kind = "Note"; },
       json{{"screen", screen()}}, OutcomeStatus::failed,
       R"({"commit_state":"not_attempted","reason":"native write primitive does not support this intent kind"})",
       0, true, AttemptState::not_committed},
      {"empty text effect", [](ApprovedIntent& i) { i.effect.set("text", core::JsonValue("")); },
       json{{"screen", screen()}}, OutcomeStatus::failed,
       R"({"commit_state":"not_attempted","reason":"approved text intent has no exact text effect"})", 0,
       true, AttemptState::not_committed},
      {"no observed value before the write", [](ApprovedIntent&) {},
       json{{"screen", with_screen({{"focused_value", nullptr}})}}, OutcomeStatus::failed,
       R"({"commit_state":"uncertain","reason":"The focused editor has no observed value"})", 0, true,
       AttemptState::uncertain},
      {"the window changes between read-back and capture", [](ApprovedIntent&) {},
       json{{"screen", screen()},
            {"operations",
             {{"capture",
               json::array({{{"screen", true}},
                            {{"screen", true}, {"screen_patch", {{"scope", {{"window", 43}}}}}}})}}}},
       OutcomeStatus::failed,
       R"({"commit_state":"uncertain","reason":"The foreground window changed during capture. Observe again."})",
       1, false, AttemptState::uncertain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / kJournalFileName);
    fs::remove(dir_ / (std::string(kJournalFileName) + "-wal"));
    fs::remove(dir_ / (std::string(kJournalFileName) + "-shm"));
    fake.scenario({{"screen", screen()}});
    run_ = std::make_unique<ProgramRun>(fake, env_);
    {
      auto job = run_->state.job().lock();
      c.intent((*job)->manifest->intents[1]);
    }
    fake.scenario(c.scenario);
    const auto typed = act_requests();
    auto job = execute_text_intent(run_->services, run_->state, "n1", "patient-1", kHash, kIds);
    ASSERT_TRUE(job) << job.error();
    ASSERT_TRUE(job->outcomes.contains("n1"));
    const auto& o = job->outcomes.at("n1");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(core::write_json(o.failure).value(), c.failure);
    EXPECT_EQ(act_requests() - typed, c.typed);
    EXPECT_EQ(o.after_hash.has_value(), c.after_hash);
    EXPECT_TRUE(o.before_hash.has_value());
    auto row = attempt(text_intent_attempt_id("bundle-1", "n1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, c.row);
    // Claimed whatever the outcome: never typed a second time.
    EXPECT_EQ(execute_text_intent(run_->services, run_->state, "n1", "patient-1", kHash, kIds).error(),
              kIntentAlreadyAttempted);
    EXPECT_EQ(act_requests() - typed, c.typed);
  }
}

// The refusals of a proposal run before anything is journalled: the exact sentence, no attempt row,
// nothing sent; the job checks come before any observation.
TEST_F(ExecutionTest, ProposalRefusalsBeforeTheJournalLeaveNoAttempt) {
  struct Case {
    std::string sentence;
    std::function<void(OperatorJob&, OperatorGoal&, UiSnapshot&, std::vector<ObservedIdentifier>&,
                       std::string&)>
        change;
    bool observes;  // the fresh observation ran before the refusal
  };
  using G = OperatorGoal;
  using S = UiSnapshot;
  using I = std::vector<ObservedIdentifier>;
  const Case cases[] = {
      {"no active operator job", [](OperatorJob& j, G&, S&, I&, std::string&) { j.manifest.reset(); }, false},
      {"operator is not running",
       [](OperatorJob& j, G&, S&, I&, std::string&) { j.status = OperatorStatus::paused; }, false},
      {"operator lease has expired",
       [](OperatorJob& j, G&, S&, I&, std::string&) { j.manifest->lease_expires_at_ms = 1; }, false},
      {"operator goal does not match approved patient and payload",
       [](OperatorJob&, G& g, S&, I&, std::string&) { g.patient_id = "patient-2"; }, false},
      {"operator goal does not match approved patient and payload",
       [](OperatorJob&, G&, S&, I&, std::string& payload) { payload = std::string(64, 'f'); }, false},
      {"operator goal references an unselected intent",
       [](OperatorJob&, G& g, S&, I&, std::string&) { g.approved_intent_id = "i9"; }, false},
      {std::string(kForegroundChanged),
       [](OperatorJob&, G&, S& s, I&, std::string&) { s.window_title.reset(); }, true},
      {std::string(kForegroundChanged),
       [](OperatorJob&, G&, S& s, I&, std::string&) { s.screenshot_hash = std::string(64, '0'); }, true},
      {std::string(kIdentifiersDiffer),
       [](OperatorJob&, G&, S&, I& ids, std::string&) { ids[1].value = "01/01/1900"; }, false},
      // One identifier named twice is not two.
      {std::string(kIdentifiersDiffer), [](OperatorJob&, G&, S&, I& ids, std::string&) { ids[1] = ids[0]; },
       false},
      {std::string(kNoVerifiedObservation),
       [](OperatorJob& j, G&, S&, I&, std::string&) { j.last_observation.reset(); }, false},
      // The foreground no longer shows what the verified observation saw; extra names change nothing.
      {std::string(kIdentifiersGone),
       [](OperatorJob& j, G&, S&, I& ids, std::string&) {
         j.last_observation->identifiers[1].value = "02/02/1902";
         ids.push_back({"dob", "02/02/1902", false});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    run_ = std::make_unique<ProgramRun>(fake, env_);
    auto s = model_snapshot();
    auto p = save_click(s, "Save");
    auto g = write_goal();
    auto ids = kIds;
    std::string payload = kHash;
    {
      auto job = run_->state.job().lock();
      c.change(**job, g, s, ids, payload);
    }
    const auto requests = fake.requests().size();
    auto got = execute_model_proposal(run_->services, run_->state, g, s, p, TraversalProgress{}, ids, "job-1",
                                      "bundle-1", payload, "attempt-1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.sentence);
    EXPECT_EQ(fake.requests().size() > requests, c.observes);
    EXPECT_EQ(act_requests(), 0u);
    EXPECT_FALSE(attempt("attempt-1"));
  }
}

TEST_F(ExecutionTest, UnobservedStepWithoutCommitBoundaryEndsNotCommittedAndRecordsNoOutcome) {
  const auto s = model_snapshot();
  auto p = save_click(s, "Order saved");
  p.commit_boundary = false;
  // A scroll: a click would be a write whatever its commit boundary says.
  p.kind = ActionKind::scroll;
  p.target = FocusedTarget{};
  auto step = execute(s, p);
  ASSERT_TRUE(step) << step.error();
  EXPECT_FALSE(step->transition_verified);
  EXPECT_EQ(step->failure, std::string(kPostconditionMissing));
  EXPECT_EQ(attempt("attempt-1")->state, AttemptState::not_committed);
  EXPECT_FALSE((*run_->state.job().lock())->outcomes.contains("i1"));
}

// The ids the journal keys its one-commit rule by are the approved manifest's: a proposal naming
// another job or bundle is refused before anything is observed, and a new begin of the same approval
// (after a cancel) finds the intent already attempted.
TEST_F(ExecutionTest, AProposalUnderAnotherJobOrBundleIsRefusedAndABeginAgainDoesNotReopenTheIntent) {
  const auto s = model_snapshot();
  ASSERT_TRUE(execute(s, save_click(s, "Save")));
  ASSERT_EQ(act_requests(), 1u);
  struct Case {
    std::string job_id;
    std::string bundle_id;
    bool cancel_and_begin_again;
    std::string sentence;
  };
  const Case cases[] = {
      {"job-1", "bundle-2", false, std::string(kForeignJobOrBundle)},
      {"job-2", "bundle-1", false, std::string(kForeignJobOrBundle)},
      {"job-1", "bundle-2", true, std::string(kForeignJobOrBundle)},
      {"job-1", "bundle-1", true, std::string(kAttemptExists)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_id + "/" + c.bundle_id + (c.cancel_and_begin_again ? " after a new begin" : ""));
    if (c.cancel_and_begin_again) {
      ASSERT_TRUE(operator_cancel(run_->state));
      ASSERT_TRUE(operator_begin(run_->state, manifest()));
      ASSERT_TRUE(observe_foreground(run_->state, run_->helper, "patient-1", kIds, "orders"));
    }
    const auto again = model_snapshot();
    const std::string id = "attempt-x" + std::to_string(++n);
    auto second = execute_model_proposal(run_->services, run_->state, write_goal(), again,
                                         save_click(again, "Save"), TraversalProgress{}, kIds, c.job_id,
                                         c.bundle_id, kHash, id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), c.sentence);
    EXPECT_FALSE(attempt(id));
    EXPECT_EQ(act_requests(), 1u);
  }
}

// The approved note typed by model proposals that do not say commit_boundary: typing is a write all
// the same, so it is attempted once per bundle and intent, by either path, also after a restart, and
// an unverified one is uncertain.
TEST_F(ExecutionTest, TypingTheApprovedNoteIsACommitAttemptWhateverTheProposalSays) {
  struct Case {
    std::string name;
    std::optional<std::string> expected_text;
    AttemptState first_state;
    OutcomeStatus first_outcome;
  };
  const Case cases[] = {
      {"verified", kNote, AttemptState::committed, OutcomeStatus::succeeded},
      {"not verified", "Note signed", AttemptState::uncertain, OutcomeStatus::failed},
  };
  auto note_goal = [] {
    auto g = write_goal();
    g.approved_intent_id = "n1";
    auto effect = core::JsonValue::object();
    effect.set("text", core::JsonValue(kNote));
    g.approved_effect = effect;
    return g;
  };
  auto type_note = [&](const UiSnapshot& s, std::string id, std::optional<std::string> text) {
    ModelActionProposal p;
    p.expected_clinical_effect = note_goal().approved_effect;
    p.action_id = std::move(id);
    p.snapshot_id = s.snapshot_id;
    p.screenshot_hash = s.screenshot_hash;
    p.kind = ActionKind::type;
    p.target = NodeTarget{"note"};
    p.value = kNote;
    p.target_evidence = "Note field";
    p.rationale = "type the approved note";
    p.expected_transition = ExpectedTransition{"note typed", std::nullopt, std::move(text), true};
    p.confidence = 0.9f;
    p.commit_boundary = false;
    return p;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.scenario({{"screen", screen()}});
    // A fresh journal per case: the bundle's one attempt is the point.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    run_ = std::make_unique<ProgramRun>(fake, env_);
    const auto acts = act_requests();

    auto s = model_snapshot();
    auto first = execute_model_proposal(run_->services, run_->state, note_goal(), s,
                                        type_note(s, "type-1", c.expected_text), TraversalProgress{}, kIds,
                                        "job-1", "bundle-1", kHash, "attempt-1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(act_requests(), acts + 1);
    auto a = attempt("attempt-1");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->commit_boundary);
    EXPECT_EQ(a->state, c.first_state);
    EXPECT_EQ(outcome("n1").status, c.first_outcome);

    // The next proposal types nothing, and neither does the text intent of the same note.
    s = model_snapshot();
    auto second = execute_model_proposal(run_->services, run_->state, note_goal(), s,
                                         type_note(s, "type-2", c.expected_text), TraversalProgress{}, kIds,
                                         "job-1", "bundle-1", kHash, "attempt-2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kAttemptExists);
    EXPECT_EQ(execute_text_intent(run_->services, run_->state, "n1", "patient-1", kHash, kIds).error(),
              kIntentAlreadyAttempted);

    // A new program run remembers it through the journal alone.
    run_ = std::make_unique<ProgramRun>(fake, env_);
    s = model_snapshot();
    auto third = execute_model_proposal(run_->services, run_->state, note_goal(), s,
                                        type_note(s, "type-3", c.expected_text), TraversalProgress{}, kIds,
                                        "job-1", "bundle-1", kHash, "attempt-3");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), kAttemptExists);
    EXPECT_EQ(act_requests(), acts + 1);
  }
}

// The text a write may type is the one the user approved in the manifest's intent, never an effect the
// caller's goal carries.
TEST_F(ExecutionTest, TheTextTypedIsTheManifestIntentsAndNotTheGoals) {
  auto typing = [&](const UiSnapshot& s, const std::string& text) {
    ModelActionProposal p;
    auto effect = core::JsonValue::object();
    effect.set("text", core::JsonValue(text));
    p.expected_clinical_effect = effect;
    p.action_id = "type-1";
    p.snapshot_id = s.snapshot_id;
    p.screenshot_hash = s.screenshot_hash;
    p.kind = ActionKind::type;
    p.target = NodeTarget{"note"};
    p.value = text;
    p.expected_transition = ExpectedTransition{"note typed", std::nullopt, text, true};
    p.confidence = 0.9f;
    return p;
  };
  const std::string other = "Patient has chest pain; start aspirin 300 mg.";
  auto g = write_goal();
  g.approved_intent_id = "n1";
  g.approved_effect = typing(model_snapshot(), other).expected_clinical_effect;
  auto s = model_snapshot();
  auto step = execute_model_proposal(run_->services, run_->state, g, s, typing(s, other), TraversalProgress{},
                                     kIds, "job-1", "bundle-1", kHash, "attempt-1");
  ASSERT_TRUE(step) << step.error();
  EXPECT_FALSE(step->decision.allowed);
  EXPECT_EQ(step->decision.reason, "proposed clinical effect differs from approved effect");
  EXPECT_EQ(act_requests(), 0u);
  EXPECT_FALSE(attempt("attempt-1"));

  // The approved note needs no effect from the caller at all.
  g.approved_effect.reset();
  s = model_snapshot();
  step = execute_model_proposal(run_->services, run_->state, g, s, typing(s, kNote), TraversalProgress{}, kIds,
                                "job-1", "bundle-1", kHash, "attempt-2");
  ASSERT_TRUE(step) << step.error();
  EXPECT_TRUE(step->decision.allowed) << step->decision.reason;
  EXPECT_EQ(act_requests(), 1u);
}

// A read goal may press only what changes nothing: Enter, a click or a character key is a write and
// is refused without an approved intent, however often it is asked for.
TEST_F(ExecutionTest, AReadGoalCannotPressEnterOrClick) {
  auto g = write_goal();
  g.capability = GoalCapability::read;
  g.approved_intent_id.reset();
  for (const char* key : {"enter", "Return", "a", "ctrl+s"}) {
    SCOPED_TRACE(key);
    auto s = model_snapshot();
    ModelActionProposal p;
    p.action_id = "key";
    p.snapshot_id = s.snapshot_id;
    p.screenshot_hash = s.screenshot_hash;
    p.kind = ActionKind::key;
    p.target = NoTarget{};
    p.value = key;
    p.confidence = 0.9f;
    auto step = execute_model_proposal(run_->services, run_->state, g, s, p, TraversalProgress{}, kIds,
                                       "job-1", "bundle-1", kHash, std::string("attempt-") + key);
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(step->decision.reason, "write action is outside an approved clinical intent");
  }
  auto s = model_snapshot();
  auto click = save_click(s, "Save");
  click.commit_boundary = false;
  auto step = execute_model_proposal(run_->services, run_->state, g, s, click, TraversalProgress{}, kIds,
                                     "job-1", "bundle-1", kHash, "attempt-click");
  ASSERT_TRUE(step) << step.error();
  EXPECT_FALSE(step->decision.allowed);
  EXPECT_EQ(act_requests(), 0u);
}

// A read goal needs no job, so its two identifiers are only those it names: a repeat of one is still
// one, on the snapshot the model is shown and at the step.
TEST_F(ExecutionTest, AnIdentifierNamedTwiceIsOneIdentifier) {
  const std::vector<ObservedIdentifier> twice = {kIds[0], kIds[0]};
  auto shown = build_ui_snapshot(run_->helper, run_->state.clock(), "patient-1", twice, "orders");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->verified_identifier_kinds, std::vector<std::string>{"mrn"});
  auto g = write_goal();
  g.capability = GoalCapability::read;
  g.approved_intent_id.reset();
  auto p = save_click(*shown, "Save");
  p.commit_boundary = false;
  auto step = execute_model_proposal(run_->services, run_->state, g, *shown, p, TraversalProgress{}, twice,
                                     "job-1", "bundle-1", kHash, "attempt-1");
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), kIdentifiersGone);
  EXPECT_EQ(act_requests(), 0u);
}

// A write must name something the operator itself can see change: a Save that did nothing must never
// verify. The section is the caller's own word for the screen, so it does not count.
TEST_F(ExecutionTest, AWriteWithoutAnObservablePostconditionIsRefusedBeforeActing) {
  struct Case {
    std::string name;
    ExpectedTransition transition;
  };
  const Case cases[] = {
      {"description only", ExpectedTransition{"order saved", std::nullopt, std::nullopt, false}},
      {"section only", ExpectedTransition{"order saved", "orders", std::nullopt, false}},
      {"empty text", ExpectedTransition{"order saved", std::nullopt, "", false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = model_snapshot();
    auto p = save_click(s, std::nullopt);
    p.expected_transition = c.transition;
    const std::string id = "attempt-p" + std::to_string(++n);
    auto step = execute(s, p, id);
    ASSERT_TRUE(step) << step.error();
    EXPECT_FALSE(step->decision.allowed);
    EXPECT_EQ(step->decision.reason, kNoObservablePostcondition);
    EXPECT_FALSE(step->transition_verified);
    EXPECT_FALSE(attempt(id));
    EXPECT_FALSE((*run_->state.job().lock())->outcomes.contains("i1"));
    EXPECT_EQ(act_requests(), 0u);
  }
}

// A journal that cannot say "acting" sends nothing; the attempt is closed and the claimed intent gets
// an outcome that says why, so it is neither left hanging nor tried again.
TEST_F(ExecutionTest, CommitThatCannotMoveToActingIsClosedWithAnOutcomeAndNotSent) {
  {
    auto j = open_operator_journal(env_);
    ASSERT_TRUE(j) << j.error();
    ASSERT_TRUE(
        j->db().exec("CREATE TRIGGER refuse BEFORE UPDATE ON operator_attempts WHEN NEW.state = "
                     "'acting' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"));
  }
  const auto s = model_snapshot();
  auto step = execute(s, save_click(s, "Save"));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "the operator journal could not record the start of the write: disk I/O error");
  EXPECT_EQ(act_requests(), 0u);
  EXPECT_EQ(attempt("attempt-1")->state, AttemptState::not_committed);
  const auto o = outcome("i1");
  EXPECT_EQ(o.status, OutcomeStatus::failed);
  EXPECT_EQ(
      core::write_json(o.failure).value(),
      R"({"commit_state":"not_attempted","reason":"the operator journal could not record the start of the )"
      R"(write: disk I/O error"})");
  auto again = execute(s, save_click(s, "Save"), "attempt-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAttemptExists);
  EXPECT_EQ(act_requests(), 0u);
}

// The commands as the web interface calls them: the dispatcher on the headless shell, the journal in
// the app's data folder under a memory keystore, and the stand-in helper found beside the test
// program, as the real one is found beside the real program.
class ExecutionCommands : public ::testing::Test {
 protected:
  using Answer = shell::headless::RecordedReply::Answer;

  void SetUp() override {
    fake.scenario({{"screen", screen()}});
    // The helper starts with this process's environment, and the commands use the default options.
    ::setenv("QUORVAL_FAKE_NATIVE_SCENARIO", (fake.dir() / "scenario.json").c_str(), 1);
    env_.data_folder = [d = data_dir()]() -> std::expected<fs::path, std::string> { return d; };
    env_.credentials = store_;
  }
  void TearDown() override {
    if (app_) app_->request_restart();
    if (loop_.joinable()) loop_.join();
    app_.reset();
    ::unsetenv("QUORVAL_FAKE_NATIVE_SCENARIO");
    EXPECT_THAT(testing::child_processes(), ::testing::IsEmpty());
  }

  fs::path data_dir() const { return dir_.path() / "data"; }

  void start() {
    shell::AppBuilder b;
    b.manage(std::make_shared<OperatorState>());
    b.manage(std::make_shared<JournalRecoveryState>(store_));
    b.invoke_handler(app::dispatch_command);
    shell::headless::HeadlessOptions o;
    o.paths = shell::AppPaths{data_dir(), dir_.path() / "config", dir_.path() / "run"};
    fs::create_directories(o.paths->runtime_dir);
    fs::permissions(o.paths->runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    o.runtime.worker_threads = 2;
    o.runtime.blocking_threads = 2;
    auto built = shell::headless::HeadlessShell(o).build(std::move(b), app::app_shell_config(), {});
    ASSERT_TRUE(built) << built.error();
    app_ = std::dynamic_pointer_cast<shell::headless::HeadlessApp>(*built);
    loop_ = std::thread([app = app_] { (void)app->run(nullptr); });
  }

  Answer call(const std::string& name, core::JsonValue args) {
    auto reply = app_->act_invoke("main", name, shell::InvokeBody(std::move(args)));
    auto a = reply->wait(20s);
    EXPECT_TRUE(a.has_value()) << name << " was not answered";
    return a.value_or(Answer{});
  }
  // The refusal sentence, or a note that the call succeeded.
  static std::string refusal(const Answer& a) {
    if (a.ok) return "(answered " + a.json + ")";
    auto v = core::parse_json(a.json);
    return v && v->is_string() ? v->as_string() : a.json;
  }

  template <class T>
  static core::JsonValue value(const T& record) {
    return core::parse_json(core::write_json(record).value()).value();
  }
  static core::JsonValue args(std::initializer_list<std::pair<std::string_view, core::JsonValue>> members) {
    auto o = core::JsonValue::object();
    for (const auto& [key, v] : members) o.set(std::string(key), v);
    return o;
  }

  // The job begun and its foreground observed through the commands, as the interface does first.
  void begin_and_observe() {
    auto recovered = call("operator_recover_attempts", args({}));
    ASSERT_TRUE(recovered.ok) << refusal(recovered);
    auto begun = call("operator_begin", args({{"manifest", value(manifest())}}));
    ASSERT_TRUE(begun.ok) << refusal(begun);
    auto observed = call("operator_observe_foreground", args({{"patientId", core::JsonValue("patient-1")},
                                                              {"identifiers", value(kIds)},
                                                              {"section", core::JsonValue("orders")}}));
    ASSERT_TRUE(observed.ok) << refusal(observed);
  }

  UiSnapshot model_snapshot() {
    auto a = call("operator_capture_snapshot", args({{"patientId", core::JsonValue("patient-1")},
                                                     {"identifiers", value(kIds)},
                                                     {"section", core::JsonValue("orders")}}));
    EXPECT_TRUE(a.ok) << refusal(a);
    auto s = core::read_json_text<UiSnapshot>(a.json);
    EXPECT_TRUE(s) << a.json;
    return s.value_or(UiSnapshot{});
  }

  core::JsonValue proposal_args(const UiSnapshot& s, std::string attempt_id) {
    return args({{"goal", value(write_goal())},
                 {"snapshot", value(s)},
                 {"proposal", value(save_click(s, "Save"))},
                 {"progress", value(TraversalProgress{})},
                 {"identifiers", value(kIds)},
                 {"jobId", core::JsonValue("job-1")},
                 {"bundleId", core::JsonValue("bundle-1")},
                 {"payloadHash", core::JsonValue(kHash)},
                 {"logicalAttemptId", core::JsonValue(std::move(attempt_id))}});
  }
  core::JsonValue note_args() {
    return args({{"intentId", core::JsonValue("n1")},
                 {"currentPatientId", core::JsonValue("patient-1")},
                 {"currentPayloadHash", core::JsonValue(kHash)},
                 {"identifiers", value(kIds)}});
  }

  std::optional<JournalAttempt> attempt(std::string_view id) { return stored_attempt(env_, id); }

  std::size_t act_requests() const { return count_acts(fake); }

  testing::FakeNative fake;
  quorval::testing::TempDir dir_{"qv-exec-commands"};
  std::shared_ptr<core::MemoryCredentialStore> store_ = std::make_shared<core::MemoryCredentialStore>();
  JournalEnvironment env_;
  std::shared_ptr<shell::headless::HeadlessApp> app_;
  std::thread loop_;
};

TEST_F(ExecutionCommands, ProposalRunsEndToEndAndItsAttemptIdIsNotTakenTwice) {
  start();
  begin_and_observe();
  const auto s = model_snapshot();
  auto a = call("operator_execute_proposal", proposal_args(s, "attempt-1"));
  ASSERT_TRUE(a.ok) << refusal(a);
  EXPECT_THAT(a.json, HasSubstr("\"transition_verified\":true"));
  EXPECT_THAT(a.json, HasSubstr("\"before_hash\":\"" + s.screenshot_hash + "\""));
  EXPECT_EQ(act_requests(), 1u);
  auto row = attempt("attempt-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, AttemptState::committed);
  EXPECT_EQ(row->job_id, "job-1");

  auto job = call("operator_snapshot", args({}));
  EXPECT_THAT(job.json, HasSubstr("\"i1\":{\"status\":\"succeeded\""));

  const auto again = model_snapshot();
  EXPECT_EQ(refusal(call("operator_execute_proposal", proposal_args(again, "attempt-1"))), kAttemptExists);
  EXPECT_EQ(act_requests(), 1u);
}

TEST_F(ExecutionCommands, ApprovedNoteIsTypedOnceAndTheSecondCallIsRefused) {
  start();
  begin_and_observe();
  auto a = call("operator_execute_text_intent", note_args());
  ASSERT_TRUE(a.ok) << refusal(a);
  auto job = core::read_json_text<OperatorJobSnapshot>(a.json);
  ASSERT_TRUE(job) << a.json;
  ASSERT_EQ(job->outcomes.count("n1"), 1u);
  EXPECT_EQ(job->outcomes.at("n1").status, OutcomeStatus::succeeded);
  EXPECT_EQ(job->completed_intent_ids, std::vector<std::string>{"n1"});
  EXPECT_EQ(act_requests(), 1u);

  EXPECT_EQ(refusal(call("operator_execute_text_intent", note_args())), kIntentAlreadyAttempted);
  EXPECT_EQ(act_requests(), 1u);
}

TEST_F(ExecutionCommands, WritesAndReconcileWaitForRecoveryWhichHandsOverTheInterruptedAttempt) {
  {
    // A former run died while acting.
    auto j = open_operator_journal(env_);
    ASSERT_TRUE(j) << j.error();
    JournalAttempt left;
    left.attempt_id = "attempt-left";
    left.job_id = "job-0";
    left.bundle_id = "bundle-0";
    left.patient_id = "patient-1";
    left.payload_hash = kHash;
    left.action_id = "act-0";
    left.snapshot_hash = kHash;
    left.proposal_json = "{}";
    left.expected_transition_json = "{}";
    ASSERT_TRUE(insert_attempt(*j, left));
    ASSERT_TRUE(transition_attempt(*j, "attempt-left", AttemptState::acting));
  }
  start();
  const auto evidence = args({{"attemptId", core::JsonValue("attempt-left")},
                              {"evidence", core::parse_json(R"({"patient_matches":true,"scan_complete":true,)"
                                                            R"("exact_effect_visible":false,)"
                                                            R"("matching_author":false,)"
                                                            R"("matching_time_window":false,)"
                                                            R"("contradictory_candidate":false})")
                                               .value()}});
  EXPECT_EQ(refusal(call("operator_reconcile_attempt", evidence)), kJournalNotReady);
  EXPECT_EQ(refusal(call("operator_execute_text_intent", note_args())), kJournalNotReady);
  EXPECT_EQ(attempt("attempt-left")->state, AttemptState::acting);

  auto recovered = call("operator_recover_attempts", args({}));
  ASSERT_TRUE(recovered.ok) << refusal(recovered);
  EXPECT_EQ(recovered.json, R"(["attempt-left"])");
  // Asked again (the page asks whenever it opens), the attempt is still one to resolve, with what was
  // sent.
  recovered = call("operator_recover_attempts", args({}));
  ASSERT_TRUE(recovered.ok) << refusal(recovered);
  EXPECT_EQ(recovered.json, R"(["attempt-left"])");
  auto listed = call("operator_uncertain_attempts", args({}));
  ASSERT_TRUE(listed.ok) << refusal(listed);
  EXPECT_THAT(listed.json, HasSubstr(R"("attempt_id":"attempt-left")"));
  EXPECT_THAT(listed.json, HasSubstr(R"("action_id":"act-0")"));
  EXPECT_THAT(listed.json, HasSubstr(R"("sent":{})"));

  auto verdict = call("operator_reconcile_attempt", evidence);
  ASSERT_TRUE(verdict.ok) << refusal(verdict);
  EXPECT_EQ(verdict.json, R"("not_committed")");
  auto row = attempt("attempt-left");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, AttemptState::reconciled);
  EXPECT_THAT(row->evidence_json.value_or(""), HasSubstr(R"("resulting_ehr_id":null)"));

  EXPECT_EQ(refusal(call("operator_reconcile_attempt", evidence)),
            "only an uncertain action can be reconciled");
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(ExecutionCommands, DamagedInterruptedAttemptIsSetAsideAndTheNextSnapshotSaysSoOnce) {
  {
    auto j = open_operator_journal(env_);
    ASSERT_TRUE(j) << j.error();
    for (const char* id : {"attempt-damaged", "attempt-left"}) {
      JournalAttempt left;
      left.attempt_id = id;
      left.job_id = "job-0";
      left.bundle_id = "bundle-0";
      left.patient_id = "patient-1";
      left.payload_hash = kHash;
      left.action_id = "act-0";
      left.snapshot_hash = kHash;
      left.proposal_json = "{}";
      left.expected_transition_json = "{}";
      ASSERT_TRUE(insert_attempt(*j, left));
      ASSERT_TRUE(transition_attempt(*j, id, AttemptState::acting));
    }
    // Sealed under a key this program does not hold.
    ASSERT_TRUE(j->db().exec(
        "UPDATE operator_attempts SET expected_transition_json = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
        "AAAAAAAAAAAA' WHERE attempt_id = 'attempt-damaged'"));
  }
  start();
  auto recovered = call("operator_recover_attempts", args({}));
  ASSERT_TRUE(recovered.ok) << refusal(recovered);
  // The damaged attempt is set aside, and still one the clinician must resolve.
  EXPECT_EQ(recovered.json, R"(["attempt-damaged","attempt-left"])");

  auto first = call("operator_snapshot", args({}));
  ASSERT_TRUE(first.ok) << refusal(first);
  auto snapshot = core::read_json_text<OperatorJobSnapshot>(first.json);
  ASSERT_TRUE(snapshot) << first.json;
  EXPECT_EQ(
      snapshot->notice,
      "The operator journal could not read 1 interrupted action(s) (attempt-damaged: journal decryption "
      "failed (tampered or wrong key)); they are kept as uncertain and must be checked in the record "
      "system by hand.");
  auto second = call("operator_snapshot", args({}));
  EXPECT_EQ(core::read_json_text<OperatorJobSnapshot>(second.json).value().notice, std::nullopt)
      << second.json;
  // Native actions are no longer held back by it.
  begin_and_observe();
  auto a = call("operator_execute_text_intent", note_args());
  ASSERT_TRUE(a.ok) << refusal(a);
}

TEST_F(ExecutionCommands, MalformedArgumentsAreRefusedBeforeAnythingIsObservedOrJournalled) {
  start();
  begin_and_observe();
  const auto observed = fake.requests().size();
  const auto s = model_snapshot();
  struct Case {
    std::string command;
    std::string key;
    core::JsonValue bad;
    std::string text;
  };
  const Case cases[] = {
      {"operator_execute_proposal", "proposal", core::JsonValue("x"),
       "invalid args `proposal` for command `operator_execute_proposal`: invalid type: string \"x\", "
       "expected struct ModelActionProposal"},
      {"operator_execute_proposal", "logicalAttemptId", core::JsonValue(7),
       "invalid args `logicalAttemptId` for command `operator_execute_proposal`: invalid type: integer `7`, "
       "expected a string"},
      {"operator_execute_text_intent", "identifiers", core::JsonValue::array({core::JsonValue(5)}),
       "invalid args `identifiers` for command `operator_execute_text_intent`: invalid type: integer `5`, "
       "expected struct ObservedIdentifier"},
      {"operator_reconcile_attempt", "evidence", core::JsonValue::object(),
       "invalid args `evidence` for command `operator_reconcile_attempt`: missing field `patient_matches`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.key);
    auto body = c.command == "operator_execute_proposal"      ? proposal_args(s, "attempt-bad")
                : c.command == "operator_execute_text_intent" ? note_args()
                                                              : args({{"attemptId", core::JsonValue("a")}});
    body.set(c.key, c.bad);
    EXPECT_EQ(refusal(call(c.command, std::move(body))), c.text);
  }
  // Only the model's snapshot reached the helper; no attempt was written.
  EXPECT_EQ(fake.requests().size(), observed + 1);
  EXPECT_FALSE(attempt("attempt-bad"));
}

}  // namespace
}  // namespace quorval::operator_
