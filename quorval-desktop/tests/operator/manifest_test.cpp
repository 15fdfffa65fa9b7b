#include "operator/manifest.h"

#include <string>

#include <gtest/gtest.h>

#include "operator/job.h"
#include "operator/native_action.h"
#include "record_test_support.h"

namespace quorval::operator_ {
namespace {

using testing_support::read_error;
using testing_support::read_ok;
using testing_support::ReadCase;
using testing_support::written;

constexpr auto kManifest = &read_error<ApprovedManifest>;
constexpr auto kIntent = &read_error<ApprovedIntent>;
constexpr auto kEvidence = &read_error<ReconciliationEvidence>;

#define INTENT \
  R"({"id":"i1","kind":"note","title":"Add note","effect":{"text":"x"},"expected_postconditions":[],"reversible":false})"
#define MANIFEST_HEAD \
  R"("job_id":"j","bundle_id":"b","patient_id":"p","payload_hash":"h","lease_token":"t","selected_intent_ids":["i1"])"
#define EVIDENCE_HEAD \
  R"("patient_matches":true,"scan_complete":true,"exact_effect_visible":true,"matching_author":false,"matching_time_window":false)"

const ReadCase kCases[] = {
    {"ManifestAsNumber", kManifest, "1", "invalid type: integer `1`, expected struct ApprovedManifest"},
    {"IntentAsString", kIntent, R"("x")", "invalid type: string \"x\", expected struct ApprovedIntent"},
    {"EvidenceAsNull", kEvidence, "null", "invalid type: null, expected struct ReconciliationEvidence"},
    {"ManifestWithoutJobIdAndIntents", kManifest, R"({"bundle_id":"b"})", "missing field `job_id`"},
    {"ManifestWithEmptyIntentsReads", kManifest,
     "{" MANIFEST_HEAD R"(,"lease_expires_at_ms":1,"intents":[]})", ""},
    {"ManifestWithNullIntents", kManifest, "{" MANIFEST_HEAD R"(,"lease_expires_at_ms":1,"intents":null})",
     "invalid type: null, expected a sequence"},
    {"ManifestWithIntentWithoutReversible", kManifest,
     "{" MANIFEST_HEAD R"(,"lease_expires_at_ms":1,"intents":[)" INTENT
     R"(,{"id":"i2","kind":"k","title":"t","effect":null,"expected_postconditions":[]}]})",
     "missing field `reversible`"},
    {"ManifestWithIntentNotARecord", kManifest,
     "{" MANIFEST_HEAD R"(,"lease_expires_at_ms":1,"intents":["i1"]})",
     "invalid type: string \"i1\", expected struct ApprovedIntent"},
    {"ManifestWithPositionalIntentReads", kManifest,
     "{" MANIFEST_HEAD R"(,"lease_expires_at_ms":1,"intents":[["i1","note","t",null,[],true]]})", ""},
    {"LeaseWithExponent", kManifest, "{" MANIFEST_HEAD R"(,"lease_expires_at_ms":1.7e12,"intents":[]})",
     "invalid type: floating point `1700000000000.0`, expected u64"},
    {"LeaseAsPlainInteger", kManifest,
     "{" MANIFEST_HEAD R"(,"lease_expires_at_ms":1700000000000,"intents":[]})", ""},
    {"LeaseNegative", kManifest, "{" MANIFEST_HEAD R"(,"lease_expires_at_ms":-1,"intents":[]})",
     "invalid value: integer `-1`, expected u64"},
    {"SelectionWithNumber", kManifest,
     R"({"job_id":"j","bundle_id":"b","patient_id":"p","payload_hash":"h","lease_token":"t","selected_intent_ids":[1]})",
     "invalid type: integer `1`, expected a string"},
    {"IntentEffectNullReads", kIntent,
     R"({"id":"i","kind":"k","title":"t","effect":null,"expected_postconditions":[],"reversible":true})", ""},
    {"IntentWithoutEffect", kIntent,
     R"({"id":"i","kind":"k","title":"t","expected_postconditions":[],"reversible":true})",
     "missing field `effect`"},
    {"IntentMixedPostconditionsRead", kIntent,
     R"({"id":"i","kind":"k","title":"t","effect":1,"expected_postconditions":["a",2,{"b":null},null],"reversible":true})",
     ""},
    {"IntentPostconditionsNull", kIntent,
     R"({"id":"i","kind":"k","title":"t","effect":1,"expected_postconditions":null,"reversible":true})",
     "invalid type: null, expected a sequence"},
    {"ManifestArrayOfSeven", kManifest, R"(["j","b","p","h","t",1,[]])",
     "invalid length 7, expected struct ApprovedManifest with 8 elements"},
    {"ManifestArrayOfNine", kManifest, R"(["j","b","p","h","t",1,[],[],0])",
     "invalid length 9, expected fewer elements in array"},
    {"IntentArrayOfFive", kIntent, R"(["i","k","t",null,[]])",
     "invalid length 5, expected struct ApprovedIntent with 6 elements"},
    {"EvidenceWithoutEhrIdReads", kEvidence, "{" EVIDENCE_HEAD R"(,"contradictory_candidate":false})", ""},
    {"EvidenceWithoutScanComplete", kEvidence,
     R"({"patient_matches":true,"exact_effect_visible":true,"matching_author":false,"matching_time_window":false,"contradictory_candidate":false})",
     "missing field `scan_complete`"},
    {"EvidenceCandidateAsString", kEvidence, "{" EVIDENCE_HEAD R"(,"contradictory_candidate":"false"})",
     "invalid type: string \"false\", expected a boolean"},
    {"EvidenceEhrIdAsNumber", kEvidence,
     "{" EVIDENCE_HEAD R"(,"contradictory_candidate":false,"resulting_ehr_id":5})",
     "invalid type: integer `5`, expected a string"},
    {"EvidenceArrayOfSix", kEvidence, "[true,true,null,true,false,false]",
     "invalid length 6, expected struct ReconciliationEvidence with 7 elements"},
    {"EvidenceArrayOfSevenReads", kEvidence, "[true,true,null,true,false,false,true]", ""},
    {"EvidenceArrayOfEight", kEvidence, "[true,true,null,true,false,false,true,false]",
     "invalid length 8, expected fewer elements in array"},
    {"ExtraKeysSkipped", kManifest,
     "{" MANIFEST_HEAD R"(,"lease_expires_at_ms":1,"intents":[],"Job_id":5,"extra":{"deep":[null]}})", ""},
};

class ManifestReaderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ManifestReaderTest, GivesTheExpectedMessage) {
  const auto& c = GetParam();
  EXPECT_EQ(c.read(c.json, core::JsonKeys::sorted_last_wins), c.error) << c.json;
}

INSTANTIATE_TEST_SUITE_P(Cases, ManifestReaderTest, ::testing::ValuesIn(kCases), testing_support::case_name);

TEST(ManifestRecords, IntentKeepsANullEffectApartFromAMissingOne) {
  auto m = read_ok<ApprovedManifest>(
      "{" MANIFEST_HEAD
      R"(,"lease_expires_at_ms":1700000000000,"intents":[["i1","note","t",null,[],true]]})");
  ASSERT_EQ(m.intents.size(), 1u);
  EXPECT_TRUE(m.intents[0].effect.is_null());
  EXPECT_EQ(m.lease_expires_at_ms, 1700000000000u);
}

TEST(ManifestRecords, EvidenceIsWrittenWithAllSevenKeysInOrder) {
  auto e = read_ok<ReconciliationEvidence>("{" EVIDENCE_HEAD
                                           R"(,"contradictory_candidate":false,"resulting_ehr_id":null})");
  EXPECT_FALSE(e.resulting_ehr_id);
  EXPECT_EQ(
      written(e),
      R"({"patient_matches":true,"scan_complete":true,"resulting_ehr_id":null,"exact_effect_visible":true,)"
      R"("matching_author":false,"matching_time_window":false,"contradictory_candidate":false})");
  e.resulting_ehr_id = "note/\"7\"";
  EXPECT_NE(written(e).find(R"("resulting_ehr_id":"note/\"7\"")"), std::string::npos);
}

TEST(ManifestRecords, CommitStateIsWrittenAsItsWord) {
  EXPECT_EQ(written(CommitState::committed), R"("committed")");
  EXPECT_EQ(written(CommitState::not_committed), R"("not_committed")");
  EXPECT_EQ(written(CommitState::ambiguous), R"("ambiguous")");
}

TEST(ResultRecords, NativeActionsWriteTheirTagFirst) {
  EXPECT_EQ(written(NativeAction{FinishAction{}}), R"({"type":"finish"})");
  EXPECT_EQ(written(NativeAction{ClickAction{10, 20.5, 2}}),
            R"({"type":"click","x":10.0,"y":20.5,"count":2})");
  EXPECT_EQ(written(NativeAction{TypeAction{"a\nb", true}}),
            R"({"type":"type","value":"a\nb","replace":true})");
  EXPECT_EQ(written(NativeAction{TypeIntoAction{1, 2, "v", false}}),
            R"({"type":"type_into","x":1.0,"y":2.0,"value":"v","replace":false})");
  EXPECT_EQ(written(NativeAction{KeyAction{"Enter"}}), R"({"type":"key","value":"Enter"})");
  EXPECT_EQ(written(NativeAction{ScrollAction{-3}}), R"({"type":"scroll","amount":-3})");
  EXPECT_EQ(written(NativeAction{WaitAction{250}}), R"({"type":"wait","milliseconds":250})");
}

TEST(ResultRecords, NativeActionValueFormHasSortedKeys) {
  auto value = core::to_json_value(NativeAction{ClickAction{10, 20.5, 1}});
  ASSERT_TRUE(value);
  EXPECT_EQ(core::write_json(*value).value(), R"({"count":1,"type":"click","x":10.0,"y":20.5})");
}

TEST(ResultRecords, EmptyJobSnapshotHasNullsAndEmptyCollections) {
  EXPECT_EQ(written(job_snapshot(OperatorJob{})),
            R"({"status":"idle","job_id":null,"bundle_id":null,"patient_id":null,"payload_hash":null,)"
            R"("completed_intent_ids":[],"outcomes":{},"last_observation":null,"notice":null})");
}

TEST(ResultRecords, JobSnapshotWritesOutcomesBeforeTheLastObservation) {
  OperatorJob job;
  job.manifest =
      read_ok<ApprovedManifest>("{" MANIFEST_HEAD R"(,"lease_expires_at_ms":1,"intents":[)" INTENT "]}");
  job.status = OperatorStatus::emergency_stopped;
  job.outcomes["i1"] = IntentOutcome{
      OutcomeStatus::failed, {}, {}, "b", std::nullopt, {}, read_ok<core::JsonValue>(R"({"reason":"x"})")};
  job.last_observation = IdentityContext{"p", {{"mrn", "1", true}}, "EHR", "W", std::nullopt, "h"};
  EXPECT_EQ(
      written(job_snapshot(job)),
      R"({"status":"emergency_stopped","job_id":"j","bundle_id":"b","patient_id":"p","payload_hash":"h",)"
      R"("completed_intent_ids":["i1"],"outcomes":{"i1":{"status":"failed","resulting_ehr_ids":[],)"
      R"("observed_postconditions":[],"before_hash":"b","after_hash":null,"screenshot_hashes":[],)"
      R"("failure":{"reason":"x"}}},"last_observation":{"patient_id":"p","identifiers":[{"kind":"mrn",)"
      R"("value":"1","verified":true}],"application":"EHR","window_title":"W","section":null,)"
      R"("screenshot_hash":"h"},"notice":null})");
}

}  // namespace
}  // namespace quorval::operator_
