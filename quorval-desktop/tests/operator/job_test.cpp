#include "operator/job.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorval::operator_ {
namespace {

OperatorJob running_job() {
  OperatorJob job;
  job.manifest = ApprovedManifest{"j", "b", "p", std::string(64, '0'), "t", 1, {"i1", "i2"}, {}};
  job.status = OperatorStatus::running;
  return job;
}

IntentOutcome succeeded() {
  return {OutcomeStatus::succeeded,
          {"ehr-1"},
          {core::JsonValue("note visible")},
          "before",
          "after",
          {"after"},
          nullptr};
}

TEST(CommitAttempt, AdmitsEachSelectedIntentOnce) {
  auto job = running_job();
  EXPECT_TRUE(check_commit_attempt(job, "i1"));
  EXPECT_EQ(check_commit_attempt(job, "i1").error(),
            "intent already has a commit attempt and requires reconciliation");
  EXPECT_TRUE(check_commit_attempt(job, "i2"));
  EXPECT_EQ(check_commit_attempt(job, "i3").error(), "commit references an unselected intent");
  EXPECT_EQ(job.commit_attempts, (std::set<std::string>{"i1", "i2"}));
  OperatorJob empty;
  EXPECT_EQ(check_commit_attempt(empty, "i1").error(), "no active operator job");
  EXPECT_TRUE(empty.commit_attempts.empty());
}

struct OutcomeCase {
  const char* name;
  std::function<void(OperatorJob&, std::string&, IntentOutcome&)> setup;
  const char* error;  // "" = stored
};
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

const OutcomeCase kOutcomeCases[] = {
    {"SucceededWithEvidenceIsStored", [](auto&, auto&, auto&) {}, ""},
    {"NoManifest", [](OperatorJob& j, auto&, auto&) { j.manifest.reset(); }, "no active operator job"},
    {"UnselectedIntent", [](auto&, std::string& id, auto&) { id = "i9"; },
     "cannot record an unselected intent"},
    {"NeverAuthorized", [](OperatorJob& j, auto&, auto&) { j.commit_attempts.clear(); },
     "cannot record an intent that was never authorized"},
    {"AlreadyRecorded", [](OperatorJob& j, auto&, auto&) { j.outcomes["i1"] = IntentOutcome{}; },
     "intent already has an execution outcome"},
    {"SucceededWithoutPostconditions",
     [](auto&, auto&, IntentOutcome& o) { o.observed_postconditions.clear(); },
     "successful action requires postcondition and screenshot evidence"},
    {"SucceededWithoutScreenshots", [](auto&, auto&, IntentOutcome& o) { o.screenshot_hashes.clear(); },
     "successful action requires postcondition and screenshot evidence"},
    {"SucceededWithEqualHashes", [](auto&, auto&, IntentOutcome& o) { o.after_hash = "before"; },
     "successful action must produce an observable change"},
    {"SucceededWithBothHashesAbsent",
     [](auto&, auto&, IntentOutcome& o) {
       o.before_hash.reset();
       o.after_hash.reset();
     },
     "successful action must produce an observable change"},
    {"SucceededWithOnlyAfterHash", [](auto&, auto&, IntentOutcome& o) { o.before_hash.reset(); }, ""},
    {"FailedWithoutEvidenceIsStored",
     [](auto&, auto&, IntentOutcome& o) { o = IntentOutcome{OutcomeStatus::failed}; }, ""},
    {"NotAttemptedWithEqualHashesIsStored",
     [](auto&, auto&, IntentOutcome& o) { o = IntentOutcome{OutcomeStatus::not_attempted}; }, ""},
};

class RecordOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(RecordOutcomeTest, StoresOrRefusesLeavingTheJobAsItWas) {
  const auto& c = GetParam();
  auto job = running_job();
  job.commit_attempts.insert("i1");
  std::string id = "i1";
  auto outcome = succeeded();
  c.setup(job, id, outcome);
  auto before = job_snapshot(job);
  auto reply = record_intent_outcome(job, id, outcome);
  if (*c.error == '\0') {
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->completed_intent_ids, std::vector<std::string>{"i1"});
    ASSERT_TRUE(reply->outcomes.contains("i1"));
    EXPECT_EQ(reply->outcomes.at("i1").status, outcome.status);
  } else {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(job_snapshot(job).completed_intent_ids, before.completed_intent_ids);
    EXPECT_EQ(job.outcomes.size(), before.outcomes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RecordOutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const ::testing::TestParamInfo<OutcomeCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(JobSnapshot, ListsCompletedIntentsInTheOrderOfTheOutcomes) {
  auto job = running_job();
  job.outcomes["i2"] = IntentOutcome{OutcomeStatus::failed};
  job.outcomes["i1"] = IntentOutcome{OutcomeStatus::succeeded};
  job.outcomes["i0"] = IntentOutcome{OutcomeStatus::not_attempted};
  auto snap = job_snapshot(job);
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap.outcomes) keys.push_back(k);
  EXPECT_EQ(snap.completed_intent_ids, keys);
  EXPECT_EQ(snap.completed_intent_ids.size(), 3u);
}

}  // namespace
}  // namespace quorval::operator_
