#include "operator/lifecycle.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/logging_capture.h"
#include "operator/computer_use.h"

namespace quorval::operator_ {
namespace {

constexpr std::uint64_t kNowMs = 1'700'000'000'000;
const std::string kJobHash(64, 'a');

ApprovedIntent intent(std::string id) {
  return {std::move(id), "note", "Add note", core::JsonValue("x"), {}, false};
}

ApprovedManifest job_manifest(std::vector<std::string> selected = {"i1", "i2"}) {
  return {"job-1", "bundle-1",      "patient-1",         kJobHash,
          "lease", kNowMs + 60'000, std::move(selected), {intent("i1"), intent("i2")}};
}

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() : clock_(std::make_shared<core::ManualClock>()), state_(clock_) {
    clock_->set_wall(core::WallTime(std::chrono::milliseconds(kNowMs)));
  }

  // Puts the job into `status`, with the standard manifest unless `with_manifest` is false.
  void put(OperatorStatus status, bool with_manifest = true) {
    auto job = state_.job().lock();
    ASSERT_TRUE(job);
    (*job)->manifest.reset();
    if (with_manifest) (*job)->manifest = job_manifest();
    (*job)->status = status;
  }
  OperatorStatus status() { return (*state_.job().lock())->status; }
  void poison() {
    auto job = state_.job().lock();
    ASSERT_TRUE(job);
    job->poison();
  }

  std::shared_ptr<core::ManualClock> clock_;
  OperatorState state_;
};

using Command = std::function<JobReply(OperatorState&)>;
struct Transition {
  const char* name;
  OperatorStatus from;
  bool with_manifest;
  Command command;
  std::optional<OperatorStatus> to;  // empty: refused with `error`, status unchanged
  const char* error;
};
void PrintTo(const Transition& t, std::ostream* os) {
  *os << t.name;
}

const Command kBegin = [](OperatorState& s) { return operator_begin(s, job_manifest()); };
using S = OperatorStatus;
constexpr const char* kJobBusy = "another operator job is already active";
constexpr const char* kNotRunning = "only a running operator can be paused";
constexpr const char* kNotPaused = "operator is not paused";
constexpr const char* kNoJob = "no active operator job";
constexpr const char* kCannotComplete = "operator cannot complete from its current state";

const Transition kTransitions[] = {
    {"BeginFromIdle", S::idle, false, kBegin, S::leased, ""},
    {"BeginFromSucceeded", S::succeeded, true, kBegin, S::leased, ""},
    {"BeginFromPartial", S::partial, true, kBegin, S::leased, ""},
    {"BeginFromFailed", S::failed, true, kBegin, S::leased, ""},
    {"BeginFromCancelled", S::cancelled, true, kBegin, S::leased, ""},
    {"BeginWhileLeased", S::leased, true, kBegin, {}, kJobBusy},
    {"BeginWhileRunning", S::running, true, kBegin, {}, kJobBusy},
    {"BeginWhilePaused", S::paused, true, kBegin, {}, kJobBusy},
    {"BeginWhileEmergencyStopped", S::emergency_stopped, true, kBegin, {}, kJobBusy},
    {"PauseWhileRunning", S::running, true, operator_pause, S::paused, ""},
    {"PauseWhileLeased", S::leased, true, operator_pause, {}, kNotRunning},
    {"PauseWhilePaused", S::paused, true, operator_pause, {}, kNotRunning},
    {"PauseWhileIdle", S::idle, false, operator_pause, {}, kNotRunning},
    {"ResumeWhilePaused", S::paused, true, operator_resume, S::running, ""},
    {"ResumeWhileRunning", S::running, true, operator_resume, {}, kNotPaused},
    {"ResumeWhileEmergencyStopped", S::emergency_stopped, true, operator_resume, {}, kNotPaused},
    {"CancelWhileLeased", S::leased, true, operator_cancel, S::cancelled, ""},
    {"CancelWhileRunning", S::running, true, operator_cancel, S::cancelled, ""},
    {"CancelWhilePaused", S::paused, true, operator_cancel, S::cancelled, ""},
    {"CancelWhileEmergencyStopped", S::emergency_stopped, true, operator_cancel, S::cancelled, ""},
    {"CancelWhileIdle", S::idle, false, operator_cancel, {}, kNoJob},
    {"CancelWhileSucceeded", S::succeeded, true, operator_cancel, {}, kNoJob},
    {"CancelWhileCancelled", S::cancelled, true, operator_cancel, {}, kNoJob},
    {"CompleteWhileRunning", S::running, true, operator_complete, S::partial, ""},
    {"CompleteWhilePaused", S::paused, true, operator_complete, S::partial, ""},
    {"CompleteWhileLeased", S::leased, true, operator_complete, {}, kCannotComplete},
    {"CompleteWhileEmergencyStopped", S::emergency_stopped, true, operator_complete, {}, kCannotComplete},
    {"CompleteWhileSucceeded", S::succeeded, true, operator_complete, {}, kCannotComplete},
    {"CompleteWithoutManifest", S::idle, false, operator_complete, {}, kNoJob},
    {"EmergencyStopWhileRunning", S::running, true, operator_emergency_stop, S::emergency_stopped, ""},
    {"EmergencyStopWhileLeased", S::leased, true, operator_emergency_stop, S::emergency_stopped, ""},
    {"EmergencyStopAfterCompletion", S::succeeded, true, operator_emergency_stop, S::emergency_stopped, ""},
    {"EmergencyStopAfterCancel", S::cancelled, true, operator_emergency_stop, S::emergency_stopped, ""},
    {"EmergencyStopWithoutManifest", S::idle, false, operator_emergency_stop, S::idle, ""},
    {"SnapshotChangesNothing", S::paused, true, operator_snapshot, S::paused, ""},
};

class TransitionTest : public LifecycleTest, public ::testing::WithParamInterface<Transition> {};

TEST_P(TransitionTest, MovesOrRefusesAsTheTableSays) {
  const auto& t = GetParam();
  put(t.from, t.with_manifest);
  auto reply = t.command(state_);
  if (t.to) {
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, *t.to);
    EXPECT_EQ(status(), *t.to);
  } else {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), t.error);
    EXPECT_EQ(status(), t.from);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TransitionTest, ::testing::ValuesIn(kTransitions),
                         [](const ::testing::TestParamInfo<Transition>& p) {
                           return std::string(p.param.name);
                         });

// The lease is the manifest's wall time and also the monotonic time that was left of it at begin: a
// wall clock set back does not extend an approved job.
TEST_F(LifecycleTest, ALeaseEndsOnTheMonotonicClockWhenTheWallClockIsSetBack) {
  auto m = job_manifest();
  const auto wall = clock_->wall_now();
  m.lease_expires_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>((wall + std::chrono::minutes(10)).time_since_epoch())
          .count());
  ASSERT_TRUE(operator_begin(state_, m));
  auto expired = [&] { return lease_has_expired(state_, **state_.job().lock()); };
  EXPECT_FALSE(expired());
  clock_->set_wall(wall - std::chrono::hours(5));
  clock_->advance(std::chrono::minutes(9));
  EXPECT_FALSE(expired());
  clock_->advance(std::chrono::minutes(1));
  EXPECT_TRUE(expired());
  // A wall clock that runs ahead ends it too.
  ASSERT_TRUE(operator_cancel(state_));
  ASSERT_TRUE(operator_begin(state_, [&] {
    auto later = m;
    later.lease_expires_at_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (clock_->wall_now() + std::chrono::minutes(10)).time_since_epoch())
            .count());
    return later;
  }()));
  clock_->set_wall(clock_->wall_now() + std::chrono::hours(1));
  EXPECT_TRUE(expired());
}

TEST_F(LifecycleTest, BeginAnswersTheLeasedSnapshotAndResumesInput) {
  run_stop_prelude(state_);
  auto epoch = state_.input().epoch();
  {
    auto job = state_.job().lock();
    (*job)->last_observation = IdentityContext{"old", {}, "EHR", std::nullopt, std::nullopt, "h"};
    (*job)->commit_attempts.insert("i1");
    (*job)->outcomes["i1"] = IntentOutcome{};
  }
  auto reply = operator_begin(state_, job_manifest());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, S::leased);
  EXPECT_EQ(reply->job_id, "job-1");
  EXPECT_EQ(reply->bundle_id, "bundle-1");
  EXPECT_EQ(reply->patient_id, "patient-1");
  EXPECT_EQ(reply->payload_hash, kJobHash);
  EXPECT_TRUE(reply->outcomes.empty() && reply->completed_intent_ids.empty());
  EXPECT_FALSE(reply->last_observation);
  EXPECT_TRUE((*state_.job().lock())->commit_attempts.empty());
  EXPECT_FALSE(state_.input().paused());
  EXPECT_EQ(state_.input().epoch(), epoch);
}

struct BeginCase {
  const char* name;
  std::function<void(ApprovedManifest&)> change;
  const char* error;  // "" = accepted
};
void PrintTo(const BeginCase& c, std::ostream* os) {
  *os << c.name;
}

const BeginCase kBeginCases[] = {
    {"LeaseEndingNowIsExpired", [](auto& m) { m.lease_expires_at_ms = kNowMs; },
     "operator lease has expired"},
    {"LeaseEndedIsExpired", [](auto& m) { m.lease_expires_at_ms = 0; }, "operator lease has expired"},
    {"LeaseEndingNextMillisecondIsValid", [](auto& m) { m.lease_expires_at_ms = kNowMs + 1; }, ""},
    {"HashOf63Digits", [](auto& m) { m.payload_hash.pop_back(); }, "approved payload hash is invalid"},
    {"HashOf65Digits", [](auto& m) { m.payload_hash += "a"; }, "approved payload hash is invalid"},
    {"HashWithNonHexDigit", [](auto& m) { m.payload_hash[10] = 'g'; }, "approved payload hash is invalid"},
    {"HashWithMultibyteCharacter", [](auto& m) { m.payload_hash.replace(0, 2, "\xc3\xa9"); },
     "approved payload hash is invalid"},
    {"HashInUpperCaseIsValid", [](auto& m) { m.payload_hash = std::string(32, 'A') + std::string(32, '9'); },
     ""},
    {"HashInMixedCaseIsValid", [](auto& m) { m.payload_hash = std::string(32, 'F') + std::string(32, 'e'); },
     ""},
    {"EmptySelection", [](auto& m) { m.selected_intent_ids.clear(); },
     "approved selection is empty or references an unknown intent"},
    {"SelectionOfUnknownIntent", [](auto& m) { m.selected_intent_ids.push_back("i9"); },
     "approved selection is empty or references an unknown intent"},
    {"NoIntents", [](auto& m) { m.intents.clear(); },
     "approved selection is empty or references an unknown intent"},
    {"DuplicateSelectionIsAccepted",
     [](auto& m) {
       m.selected_intent_ids = {"i1", "i1"};
     },
     ""},
    {"ExpiryCheckedBeforeHash",
     [](auto& m) {
       m.lease_expires_at_ms = 0;
       m.payload_hash = "x";
     },
     "operator lease has expired"},
    {"HashCheckedBeforeSelection",
     [](auto& m) {
       m.payload_hash = "x";
       m.selected_intent_ids.clear();
     },
     "approved payload hash is invalid"},
};

class BeginTest : public LifecycleTest, public ::testing::WithParamInterface<BeginCase> {};

TEST_P(BeginTest, ChecksTheManifest) {
  const auto& c = GetParam();
  run_stop_prelude(state_);
  auto m = job_manifest();
  c.change(m);
  auto reply = operator_begin(state_, m);
  if (*c.error == '\0') {
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(status(), S::leased);
    EXPECT_FALSE(state_.input().paused());
  } else {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(status(), S::idle);
    EXPECT_FALSE((*state_.job().lock())->manifest);
    EXPECT_TRUE(state_.input().paused()) << "a refused begin must not resume input";
  }
}

INSTANTIATE_TEST_SUITE_P(Manifests, BeginTest, ::testing::ValuesIn(kBeginCases),
                         [](const ::testing::TestParamInfo<BeginCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(LifecycleTest, BeginIsRefusedAfterAnEmergencyStopUntilCancelled) {
  ASSERT_TRUE(operator_begin(state_, job_manifest()));
  ASSERT_TRUE(operator_emergency_stop(state_));
  EXPECT_EQ(operator_begin(state_, job_manifest()).error(), kJobBusy);
  EXPECT_EQ(operator_resume(state_).error(), kNotPaused);
  EXPECT_EQ(operator_complete(state_).error(), kCannotComplete);
  ASSERT_TRUE(operator_cancel(state_));
  EXPECT_TRUE(operator_begin(state_, job_manifest()));
}

TEST_F(LifecycleTest, FinishedJobKeepsItsManifestAndOutcomes) {
  put(S::running);
  {
    auto job = state_.job().lock();
    (*job)->outcomes["i1"] = IntentOutcome{OutcomeStatus::failed};
  }
  ASSERT_TRUE(operator_cancel(state_));
  auto snap = operator_snapshot(state_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, S::cancelled);
  EXPECT_EQ(snap->job_id, "job-1");
  EXPECT_EQ(snap->completed_intent_ids, std::vector<std::string>{"i1"});
}

struct CompleteCase {
  const char* name;
  std::vector<std::optional<OutcomeStatus>> outcomes;  // for i1, i2; empty: no outcome
  OperatorStatus to;
};
void PrintTo(const CompleteCase& c, std::ostream* os) {
  *os << c.name;
}
using O = OutcomeStatus;
const CompleteCase kCompleteCases[] = {
    {"AllSucceeded", {O::succeeded, O::succeeded}, S::succeeded},
    {"AllFailed", {O::failed, O::failed}, S::failed},
    {"SucceededAndMissing", {O::succeeded, std::nullopt}, S::partial},
    {"NoneRecorded", {std::nullopt, std::nullopt}, S::partial},
    {"FailedAndNotAttempted", {O::failed, O::not_attempted}, S::partial},
    {"SucceededAndFailed", {O::succeeded, O::failed}, S::partial},
};

class CompleteTest : public LifecycleTest, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(CompleteTest, FollowsTheOutcomesOfTheSelectedIntents) {
  const auto& c = GetParam();
  put(S::running);
  {
    auto job = state_.job().lock();
    const char* ids[] = {"i1", "i2"};
    for (std::size_t i = 0; i < 2; ++i) {
      if (c.outcomes[i]) (*job)->outcomes[ids[i]] = IntentOutcome{*c.outcomes[i]};
    }
  }
  auto reply = operator_complete(state_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, c.to);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CompleteTest, ::testing::ValuesIn(kCompleteCases),
                         [](const ::testing::TestParamInfo<CompleteCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(LifecycleTest, CompleteIgnoresOutcomesOfIntentsOutsideTheSelection) {
  put(S::running);
  {
    auto job = state_.job().lock();
    (*job)->manifest->selected_intent_ids = {"i1"};
    (*job)->outcomes["i1"] = IntentOutcome{O::succeeded};
    (*job)->outcomes["i2"] = IntentOutcome{O::failed};
  }
  EXPECT_EQ(operator_complete(state_)->status, S::succeeded);
}

// The stop prelude: every stop advances the sessions, pauses input and moves the epoch, before the
// lock and whatever the command's answer.
struct PreludeCase {
  const char* name;
  std::function<std::optional<std::string>(OperatorState&)> stop;  // the refusal, if any
  std::optional<std::string> refusal_when_idle;
};
void PrintTo(const PreludeCase& c, std::ostream* os) {
  *os << c.name;
}
std::optional<std::string> refusal(const JobReply& r) {
  return r ? std::nullopt : std::optional<std::string>(r.error());
}
const PreludeCase kStops[] = {
    {"Pause", [](OperatorState& s) { return refusal(operator_pause(s)); }, kNotRunning},
    {"Cancel", [](OperatorState& s) { return refusal(operator_cancel(s)); }, kNoJob},
    {"EmergencyStop", [](OperatorState& s) { return refusal(operator_emergency_stop(s)); }, std::nullopt},
    {"EmergencyStopOperator",
     [](OperatorState& s) {
       emergency_stop_operator(s);
       return std::optional<std::string>();
     },
     std::nullopt},
};

class PreludeTest : public LifecycleTest, public ::testing::WithParamInterface<PreludeCase> {};

TEST_P(PreludeTest, RunsEvenWhenTheCommandIsRefused) {
  // Idle: pause and cancel refuse; the emergency stops answer but change no status.
  auto session = state_.computer_sessions().add("s1");
  EXPECT_EQ(GetParam().stop(state_), GetParam().refusal_when_idle);
  EXPECT_EQ(session->stop_counter.load(), 1u);
  EXPECT_TRUE(state_.input().paused());
  EXPECT_EQ(state_.input().epoch(), 1u);
  EXPECT_EQ(status(), S::idle);
}

TEST_P(PreludeTest, RunsEvenWhenTheLockIsBroken) {
  auto session = state_.computer_sessions().add("s1");
  poison();
  core::LogCapture log("quorval_desktop_lib::operator::commands");
  auto refused = GetParam().stop(state_);
  if (std::string(GetParam().name) == "EmergencyStopOperator") {
    EXPECT_TRUE(log.contains("operator state poisoned during emergency stop"));
  } else {
    EXPECT_EQ(refused, "operator state poisoned");
  }
  EXPECT_EQ(session->stop_counter.load(), 1u);
  EXPECT_TRUE(state_.input().paused());
  EXPECT_EQ(state_.input().epoch(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stops, PreludeTest, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<PreludeCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(LifecycleTest, BrokenLockRefusesEveryCommandAndChangesNothing) {
  put(S::paused);
  poison();
  EXPECT_EQ(operator_begin(state_, job_manifest()).error(), "operator state poisoned");
  EXPECT_EQ(operator_resume(state_).error(), "operator state poisoned");
  EXPECT_EQ(operator_complete(state_).error(), "operator state poisoned");
  EXPECT_EQ(operator_snapshot(state_).error(), "operator state poisoned");
  EXPECT_FALSE(state_.input().paused());
  EXPECT_EQ(state_.input().epoch(), 0u);
  EXPECT_EQ(state_.job().lock_ignoring_poison()->status, S::paused);
}

TEST_F(LifecycleTest, InputStaysPausedUntilASuccessfulResumeOrBegin) {
  put(S::leased);
  EXPECT_FALSE(operator_pause(state_));
  EXPECT_EQ(operator_resume(state_).error(), kNotPaused);
  EXPECT_TRUE(state_.input().paused());
  put(S::running);
  ASSERT_TRUE(operator_pause(state_));
  EXPECT_EQ(state_.input().epoch(), 2u);
  ASSERT_TRUE(operator_resume(state_));
  EXPECT_FALSE(state_.input().paused());
  EXPECT_EQ(state_.input().epoch(), 2u);
  ASSERT_TRUE(operator_cancel(state_));
  EXPECT_TRUE(state_.input().paused());
}

TEST_F(LifecycleTest, EmergencyStopOperatorStopsAHeldJob) {
  put(S::running);
  emergency_stop_operator(state_);
  EXPECT_EQ(status(), S::emergency_stopped);
  put(S::idle, false);
  emergency_stop_operator(state_);
  EXPECT_EQ(status(), S::idle);
}

TEST(OperatorStateDefaults, StartsIdleWithInputFreeAndNoSessions) {
  OperatorState state;
  auto snap = operator_snapshot(state);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, S::idle);
  EXPECT_FALSE(snap->job_id);
  EXPECT_FALSE(state.input().paused());
  EXPECT_EQ(state.input().epoch(), 0u);
  EXPECT_EQ(state.computer_sessions().size(), 0u);
  EXPECT_GT(state.now_ms(), kNowMs);
}

}  // namespace
}  // namespace quorval::operator_
