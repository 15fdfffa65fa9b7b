// Foreground observation and capture with the stand-in helper: the observation that moves a leased
// job to running, its refusals, the capture commands without a job, and the guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/json_record.h"
#include "operator/foreground.h"
#include "operator/lifecycle.h"
#include "operator/native_fake.h"

namespace quorval::operator_ {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

json foreground_screen() {
  return {{"application", "Fake EHR"},
          {"window_title", "Chart - Jane Smith"},
          {"focused_role", "edit"},
          {"visible_text", "Jane Smith MRN 12345 DOB 07/03/1985"},
          {"scope", {{"window", 42}}},
          {"ocr_blocks", json::array({{{"text", "Allergies"},
                                       {"confidence", 0.9},
                                       {"bounds", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}},
                                      {{"text", "Penicillin"},
                                       {"confidence", 0.8},
                                       {"bounds", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}})},
          {"nodes", json::array({{{"id", "t"}, {"role", "ControlType.Table"}},
                                 {{"id", "r"}, {"role", "row"}, {"parent_id", "t"}, {"name", "HbA1c 6.1"}},
                                 {{"id", "n"}, {"role", "button"}, {"name", "Next"}, {"visible", true}}})}};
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
  m.selected_intent_ids = {"i1"};
  m.intents = {ApprovedIntent{"i1", "note", "Add a note", nullptr, {}, false}};
  return m;
}

const std::vector<ObservedIdentifier> kTwoKinds = {{"mrn", "12345", false}, {"dob", "07/03/1985", false}};

class ForegroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reset_this_thread_observation();
    fake.scenario({{"screen", foreground_screen()}});
  }
  void TearDown() override { EXPECT_THAT(testing::child_processes(), ::testing::IsEmpty()); }

  OperatorStatus status() { return (*state.job().lock())->status; }
  std::optional<IdentityContext> last_observation() { return (*state.job().lock())->last_observation; }

  testing::FakeNative fake;
  OperatorState state;
  platform::NativeHelper helper = operator_helper(state, fake.options());
};

TEST_F(ForegroundTest, ObservationMovesALeasedJobToRunning) {
  ASSERT_TRUE(operator_begin(state, manifest()).has_value());
  auto observed = observe_foreground(state, helper, "patient-1", kTwoKinds, "labs");
  ASSERT_TRUE(observed.has_value()) << observed.error();
  EXPECT_EQ(observed->snapshot.status, OperatorStatus::running);
  EXPECT_EQ(status(), OperatorStatus::running);
  EXPECT_EQ(observed->application, "Fake EHR");
  EXPECT_EQ(observed->focused_role, "edit");
  EXPECT_EQ(observed->screenshot_hash.size(), 64u);
  ASSERT_EQ(observed->verified_identifiers.size(), 2u);
  EXPECT_TRUE(observed->verified_identifiers[0].verified && observed->verified_identifiers[1].verified);

  auto stored = last_observation();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->patient_id, "patient-1");
  EXPECT_EQ(stored->section, "labs");
  EXPECT_EQ(stored->window_title, "Chart - Jane Smith");
  EXPECT_EQ(stored->screenshot_hash, observed->screenshot_hash);

  // Context, then the capture that must show the same window.
  EXPECT_THAT(fake.requests(), ::testing::ElementsAre(R"({"operation":"context","version":1})",
                                                      R"({"operation":"capture","version":1})"));
  auto text = core::write_json(*observed);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, StartsWith(R"({"snapshot":{"status":"running","job_id":"job-1")"));
  EXPECT_THAT(
      *text,
      HasSubstr(R"("application":"Fake EHR","window_title":"Chart - Jane Smith","focused_role":"edit")"));
}

TEST_F(ForegroundTest, SingleVerifiedIdentifierKindIsRefusedEvenWhenFoundTwice) {
  ASSERT_TRUE(operator_begin(state, manifest()).has_value());
  const std::vector<ObservedIdentifier> one_kind = {
      {"mrn", "12345", false}, {"mrn", "MRN 12345", false}, {"dob", "01/01/2000", true}};
  auto observed = observe_foreground(state, helper, "patient-1", one_kind, std::nullopt);
  EXPECT_EQ(observed.error(), kTwoIdentifiersRequired);
  EXPECT_EQ(status(), OperatorStatus::leased);
  EXPECT_FALSE(last_observation().has_value());
}

// One value on the screen is one identifier whatever kinds it is named under, a value of a few
// characters is found on any screen, and once the job has verified its patient a caller cannot swap in
// other identifiers that happen to be visible.
TEST_F(ForegroundTest, OneValueShortValuesAndSwappedIdentifiersDoNotVerifyThePatient) {
  ASSERT_TRUE(operator_begin(state, manifest()).has_value());
  const std::vector<std::vector<ObservedIdentifier>> refused = {
      {{"mrn", "12345", false}, {"dob", "12345", false}},
      {{"mrn", "12345", false}, {"dob", "MRN 12345", false}},
      {{"mrn", "12345", false}, {"initial", "J", false}},
      {{"mrn", "12345", false}, {"label", "MRN", false}},
  };
  for (const auto& ids : refused) {
    SCOPED_TRACE(ids[1].value);
    auto observed = observe_foreground(state, helper, "patient-1", ids, std::nullopt);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error(), kTwoIdentifiersRequired);
    EXPECT_FALSE(last_observation().has_value());
  }
  ASSERT_TRUE(observe_foreground(state, helper, "patient-1", kTwoKinds, std::nullopt));
  const std::vector<ObservedIdentifier> others = {{"name", "Jane Smith", false}, {"dob", "07/03/1985", false}};
  auto swapped = observe_foreground(state, helper, "patient-1", others, std::nullopt);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), kIdentifiersNotTheJobs);
  EXPECT_EQ(last_observation()->identifiers[0].value, "12345");
  // Naming them again, with more, is fine.
  auto more = kTwoKinds;
  more.push_back(others[0]);
  EXPECT_TRUE(observe_foreground(state, helper, "patient-1", more, std::nullopt));
}

TEST_F(ForegroundTest, RefusalsLeaveTheJobAsItWas) {
  struct Case {
    const char* name;
    bool begin;
    bool emergency_stop;
    std::string patient;
    std::optional<std::string> hash;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"no job", false, false, "patient-1", std::nullopt, kNoActiveJob},
      {"emergency stop", true, true, "patient-1", std::nullopt, kEmergencyStopActive},
      {"other patient", true, false, "Patient-1", std::nullopt, kPatientMismatch},
      {"40-digit hash", true, false, "patient-1", std::string(40, 'a'), kInvalidObservationHash},
      {"hash with a non-digit", true, false, "patient-1", std::string(63, 'a') + "g",
       kInvalidObservationHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorState fresh;
    auto fresh_helper = operator_helper(fresh, fake.options());
    json s = foreground_screen();
    if (c.hash) s["screenshot_hash"] = *c.hash;
    fake.scenario({{"screen", s}});
    if (c.begin) {
      ASSERT_TRUE(operator_begin(fresh, manifest()).has_value());
    }
    if (c.emergency_stop) {
      ASSERT_TRUE(operator_emergency_stop(fresh).has_value());
    }
    const auto before = (*fresh.job().lock())->status;
    EXPECT_EQ(observe_foreground(fresh, fresh_helper, c.patient, kTwoKinds, std::nullopt).error(), c.refusal);
    EXPECT_EQ((*fresh.job().lock())->status, before);
    EXPECT_FALSE((*fresh.job().lock())->last_observation.has_value());
  }
}

TEST_F(ForegroundTest, UpperCaseHashIsAcceptedAndAPausedJobStaysPaused) {
  json s = foreground_screen();
  s["screenshot_hash"] = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  fake.scenario({{"screen", s}});
  ASSERT_TRUE(operator_begin(state, manifest()).has_value());
  ASSERT_TRUE(observe_foreground(state, helper, "patient-1", kTwoKinds, "first").has_value());
  ASSERT_TRUE(operator_pause(state).has_value());
  auto again = observe_foreground(state, helper, "patient-1", kTwoKinds, "second");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->snapshot.status, OperatorStatus::paused);
  EXPECT_EQ(last_observation()->section, "second");
}

TEST_F(ForegroundTest, WindowThatChangesBetweenContextAndCaptureIsRefused) {
  fake.scenario({{"screen", foreground_screen()},
                 {"operations", {{"capture", {{"screen_patch", {{"scope", {{"window", 43}}}}}}}}}});
  ASSERT_TRUE(operator_begin(state, manifest()).has_value());
  EXPECT_EQ(observe_foreground(state, helper, "patient-1", kTwoKinds, std::nullopt).error(),
            platform::sentence::kWindowChanged);
  EXPECT_EQ(status(), OperatorStatus::leased);
  EXPECT_EQ(capture_foreground(state, helper, kTwoKinds).value().application, "Fake EHR");  // same window now
}

TEST_F(ForegroundTest, PauseCompletesWhileAnObservationRunsAndTheObservationIsStillStored) {
  ASSERT_TRUE(operator_begin(state, manifest()).has_value());
  ASSERT_TRUE(observe_foreground(state, helper, "patient-1", kTwoKinds, "first").has_value());
  fake.scenario({{"screen", foreground_screen()}, {"operations", {{"capture", {{"screen", true}, {"delay_ms", 800}}}}}});
  const auto before = fake.requests().size();
  auto observing = std::async(std::launch::async, [&] {
    platform::reset_this_thread_observation();
    return observe_foreground(state, helper, "patient-1", kTwoKinds, "second");
  });
  ASSERT_TRUE(fake.wait_for_requests(before + 2));
  auto paused = operator_pause(state);  // takes only the job lock: never waits behind the helper
  ASSERT_TRUE(paused.has_value()) << paused.error();
  EXPECT_EQ(paused->status, OperatorStatus::paused);
  EXPECT_EQ(observing.wait_for(0ms), std::future_status::timeout);
  ASSERT_EQ(observing.wait_for(10s), std::future_status::ready);
  auto observed = observing.get();
  ASSERT_TRUE(observed.has_value()) << observed.error();
  EXPECT_EQ(observed->snapshot.status, OperatorStatus::paused);
  EXPECT_EQ(last_observation()->section, "second");
}

TEST_F(ForegroundTest, CapturesWorkWithoutAJob) {
  auto snapshot = capture_snapshot(state, helper, "patient-1", kTwoKinds, "labs");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_THAT(snapshot->verified_identifier_kinds, ::testing::ElementsAre("mrn", "dob"));
  EXPECT_EQ(snapshot->snapshot_id.substr(0, 13), snapshot->screenshot_hash.substr(0, 12) + "-");
  ASSERT_EQ(snapshot->tables.size(), 1u);
  EXPECT_EQ(snapshot->tables[0].rows[0].cells[0].text, "HbA1c 6.1");
  ASSERT_TRUE(snapshot->pagination.has_value());
  EXPECT_EQ(snapshot->pagination->next_node_id, "n");
  const auto now = unix_millis(std::chrono::system_clock::now());
  EXPECT_LE(snapshot->observed_at_ms, now);
  EXPECT_GT(snapshot->observed_at_ms + 60'000, now);

  auto capture = capture_foreground(state, helper, {{"mrn", "99999", true}, {"dob", "07/03/1985", false}});
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_FALSE(capture->verified_identifiers[0].verified);
  EXPECT_TRUE(capture->verified_identifiers[1].verified);

  auto text = observe_for_dispatch(state, helper);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->visible_text, "Jane Smith MRN 12345 DOB 07/03/1985 Allergies Penicillin");
  EXPECT_EQ(text->window_title, "Chart - Jane Smith");
  EXPECT_EQ(status(), OperatorStatus::idle);
}

TEST_F(ForegroundTest, EveryOperationAnswersTheGuardAtOnceWhileAnotherRuns) {
  auto held = state.native_operation_guard();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(observe_foreground(state, helper, "patient-1", kTwoKinds, std::nullopt).error(),
            kNativeOperationBusy);
  EXPECT_EQ(capture_snapshot(state, helper, "patient-1", kTwoKinds, std::nullopt).error(),
            kNativeOperationBusy);
  EXPECT_EQ(capture_foreground(state, helper, kTwoKinds).error(), kNativeOperationBusy);
  EXPECT_EQ(observe_for_dispatch(state, helper).error(), kNativeOperationBusy);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ForegroundTest, HelperFailureEndsTheObservationAndReleasesTheGuard) {
  fake.scenario(
      {{"screen", foreground_screen()},
       {"operations", {{"context", {{"reply", {{"ok", false}, {"error", "No window is in front."}}}}}}}});
  ASSERT_TRUE(operator_begin(state, manifest()).has_value());
  EXPECT_EQ(observe_foreground(state, helper, "patient-1", kTwoKinds, std::nullopt).error(),
            "No window is in front.");
  EXPECT_EQ(status(), OperatorStatus::leased);
  EXPECT_TRUE(state.native_operation_guard().has_value());
}

}  // namespace
}  // namespace quorval::operator_
