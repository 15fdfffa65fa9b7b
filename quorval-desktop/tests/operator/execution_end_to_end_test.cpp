// Proposal and text intent execution end to end: the real journal file, the stand-in helper in
// screen mode, the job lifecycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "core/credential_store_memory.h"
#include "operator/execution.h"
#include "operator/foreground.h"
#include "operator/lifecycle.h"
#include "operator/native_fake.h"
#include "operator/perception.h"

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
    dir_ = fs::temp_directory_path() / ("quorval-exec-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    env_.data_folder = [d = dir_]() -> std::expected<fs::path, std::string> { return d; };
    env_.credentials = store_;
    fake.scenario({{"screen", screen()}});
    run_ = std::make_unique<ProgramRun>(fake, env_);
  }
  void TearDown() override {
    run_.reset();
    fs::remove_all(dir_);
    EXPECT_THAT(testing::child_processes(), ::testing::IsEmpty());
  }

  UiSnapshot model_snapshot() {
    auto s = build_ui_snapshot(run_->helper, run_->state.clock(), "patient-1", kIds, "orders");
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return *s;
  }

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

  std::expected<StepRecord, std::string> execute(const UiSnapshot& s, ModelActionProposal p,
                                                 std::string attempt = "attempt-1") {
    return execute_model_proposal(run_->services, run_->state, write_goal(), s, std::move(p),
                                  TraversalProgress{}, kIds, "job-1", "bundle-1", kHash, std::move(attempt));
  }

  std::optional<JournalAttempt> attempt(std::string_view id) {
    auto j = open_operator_journal(env_);
    EXPECT_TRUE(j);
    auto a = read_attempt(*j, id);
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return *a;
  }

  IntentOutcome outcome(std::string_view intent) {
    auto job = run_->state.job().lock();
    return (*job)->outcomes.at(std::string(intent));
  }

  std::size_t act_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests())
      if (r.find("\"operation\":\"act\"") != std::string::npos) ++n;
    return n;
  }

  testing::FakeNative fake;
  fs::path dir_;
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

TEST_F(ExecutionTest, TextIntentIsRefusedUntilRecoveryHasRun) {
  JournalRecoveryState not_recovered;
  OperatorServices services{run_->helper, env_, not_recovered, 10ms};
  EXPECT_EQ(execute_text_intent(services, run_->state, "n1", "patient-1", kHash, kIds).error(),
            kJournalNotReady);
  EXPECT_EQ(act_requests(), 0u);
}

}  // namespace
}  // namespace quorval::operator_
