#include "operator/records_goal.h"

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "record_test_support.h"

namespace quorval::operator_ {
namespace {

using testing_support::read_error;
using testing_support::read_ok;
using testing_support::ReadCase;
using testing_support::written;

constexpr auto kGoal = &read_error<OperatorGoal>;
constexpr auto kProposal = &read_error<ModelActionProposal>;
constexpr auto kTransition = &read_error<ExpectedTransition>;
constexpr auto kProgress = &read_error<TraversalProgress>;
constexpr auto kTarget = &read_error<ActionTarget>;
constexpr auto kKind = &read_error<ActionKind>;
constexpr auto kCapability = &read_error<GoalCapability>;

#define GOAL_HEAD \
  R"("goal_id":"g","patient_id":"p","description":"d","capability":"read","max_repeated_snapshots":2)"
#define PROPOSAL_HEAD                                                                                   \
  R"("action_id":"a","snapshot_id":"s","screenshot_hash":"h","kind":"click","target":{"type":"none"},)" \
  R"("target_evidence":"e","rationale":"r","expected_transition":{"description":"d"})"

const ReadCase kCases[] = {
    // Records: neither object nor array, missing fields.
    {"GoalAsString", kGoal, R"("g")", "invalid type: string \"g\", expected struct OperatorGoal"},
    {"ProposalAsNull", kProposal, "null", "invalid type: null, expected struct ModelActionProposal"},
    {"TransitionAsNumber", kTransition, "1", "invalid type: integer `1`, expected struct ExpectedTransition"},
    {"ProgressAsBool", kProgress, "false",
     "invalid type: boolean `false`, expected struct TraversalProgress"},
    {"GoalWithoutIdAndPatient", kGoal, R"({"description":"d"})", "missing field `goal_id`"},
    {"GoalWithoutMaxSteps", kGoal, "{" GOAL_HEAD "}", "missing field `max_steps`"},
    {"ProposalWithoutConfidence", kProposal, "{" PROPOSAL_HEAD "}", "missing field `confidence`"},
    {"ProposalOnlyCommitBoundaryLeftOut", kProposal, "{" PROPOSAL_HEAD R"(,"confidence":0.9})", ""},
    // Unsigned 32-bit limits.
    {"MaxStepsWithFraction", kGoal, "{" GOAL_HEAD R"(,"max_steps":3.0})",
     "invalid type: floating point `3.0`, expected u32"},
    {"MaxStepsAboveRange", kGoal, "{" GOAL_HEAD R"(,"max_steps":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {"MaxStepsNegative", kGoal, "{" GOAL_HEAD R"(,"max_steps":-1})",
     "invalid value: integer `-1`, expected u32"},
    {"MaxStepsAtRangeEnd", kGoal, "{" GOAL_HEAD R"(,"max_steps":4294967295})", ""},
    // Defaults: null is absent only for optional values.
    {"GoalIntentNullIsAbsent", kGoal, "{" GOAL_HEAD R"(,"max_steps":1,"approved_intent_id":null})", ""},
    {"GoalSectionsNull", kGoal, "{" GOAL_HEAD R"(,"max_steps":1,"required_sections":null})",
     "invalid type: null, expected a sequence"},
    {"CommitBoundaryNull", kProposal, "{" PROPOSAL_HEAD R"(,"confidence":1,"commit_boundary":null})",
     "invalid type: null, expected a boolean"},
    {"MustChangeScreenNull", kTransition, R"({"description":"d","must_change_screen":null})",
     "invalid type: null, expected a boolean"},
    {"ProgressSectionsNull", kProgress, R"({"steps_taken":1,"repeated_snapshots":0,"covered_sections":null})",
     "invalid type: null, expected a sequence"},
    {"ConfidenceAsString", kProposal, "{" PROPOSAL_HEAD R"(,"confidence":"0.9"})",
     "invalid type: string \"0.9\", expected f32"},
    // Words.
    {"KindWithCapital", kKind, R"("Click")",
     "unknown variant `Click`, expected one of `click`, `double_click`, `focus`, `type`, `replace`, `key`, "
     "`select`, `scroll`, `navigate_back`, `wait`, `dismiss`, `confirm`, `finish`"},
    {"KindWithHyphen", kKind, R"("double-click")",
     "unknown variant `double-click`, expected one of `click`, `double_click`, `focus`, `type`, `replace`, "
     "`key`, `select`, `scroll`, `navigate_back`, `wait`, `dismiss`, `confirm`, `finish`"},
    {"KindAsOneKeyObject", kKind, R"({"scroll":null})", ""},
    {"KindObjectValueNotNull", kKind, R"({"scroll":true})",
     "invalid type: boolean `true`, expected unit variant"},
    {"KindEmptyObject", kKind, "{}", "invalid value: map, expected map with a single key"},
    {"KindTwoKeyObject", kKind, R"({"click":null,"key":null})",
     "invalid value: map, expected map with a single key"},
    {"KindAsNumber", kKind, "5", "invalid type: integer `5`, expected string or map"},
    {"KindAsArray", kKind, R"(["click"])", "invalid type: sequence, expected string or map"},
    {"CapabilityUnknown", kCapability, R"("Write")", "unknown variant `Write`, expected `read` or `write`"},
    {"KindInsideProposal", kProposal, R"({"kind":"tap"})",
     "unknown variant `tap`, expected one of `click`, `double_click`, `focus`, `type`, `replace`, `key`, "
     "`select`, `scroll`, `navigate_back`, `wait`, `dismiss`, `confirm`, `finish`"},
    // Targets.
    {"TargetBareWord", kTarget, R"("none")",
     "invalid type: string \"none\", expected internally tagged enum ActionTarget"},
    {"TargetNull", kTarget, "null", "invalid type: null, expected internally tagged enum ActionTarget"},
    {"TargetWithoutType", kTarget, R"({"node_id":"n"})", "missing field `type`"},
    {"TargetUnknownWord", kTarget, R"({"type":"button"})",
     "unknown variant `button`, expected one of `node`, `ocr`, `coordinates`, `focused`, `none`"},
    {"TargetTypeNotString", kTarget, R"({"type":3})",
     "invalid type: integer `3`, expected variant identifier"},
    {"NodeTargetWithoutId", kTarget, R"({"type":"node"})", "missing field `node_id`"},
    {"FocusedTargetSkipsExtraKeys", kTarget, R"({"type":"focused","node_id":"n"})", ""},
    {"OcrTargetNegativeIndex", kTarget, R"({"type":"ocr","block_index":-1})",
     "invalid value: integer `-1`, expected u64"},
    {"OcrTargetFractionalIndex", kTarget, R"({"type":"ocr","block_index":2.0})",
     "invalid type: floating point `2.0`, expected u64"},
    {"CoordinatesTargetWithoutHash", kTarget, R"({"type":"coordinates","x":1,"y":2})",
     "missing field `screenshot_hash`"},
    {"TargetEmptyArray", kTarget, "[]", "missing field `type`"},
    {"TargetArrayNodeReads", kTarget, R"(["node","n1"])", ""},
    {"TargetArrayNodeWithoutField", kTarget, R"(["node"])",
     "invalid length 0, expected struct variant ActionTarget::Node with 1 element"},
    {"TargetArrayOcrWithoutField", kTarget, R"(["ocr"])",
     "invalid length 0, expected struct variant ActionTarget::Ocr with 1 element"},
    {"TargetArrayCoordinatesShort", kTarget, R"(["coordinates",1,2])",
     "invalid length 2, expected struct variant ActionTarget::Coordinates with 3 elements"},
    {"TargetArrayNodeSurplus", kTarget, R"(["node","n1","n2"])",
     "invalid length 2, expected 1 element in sequence"},
    {"TargetArrayCoordinatesSurplus", kTarget, R"(["coordinates",1,2,"h",4])",
     "invalid length 4, expected 3 elements in sequence"},
    {"TargetArrayFocusedSurplus", kTarget, R"(["focused",null])",
     "invalid length 1, expected 0 elements in sequence"},
    {"TargetArrayNoneSurplus", kTarget, R"(["none",1,2])",
     "invalid length 2, expected 0 elements in sequence"},
    {"TargetArrayUnknownWord", kTarget, R"(["drag",1])",
     "unknown variant `drag`, expected one of `node`, `ocr`, `coordinates`, `focused`, `none`"},
    {"TargetInsideProposal", kProposal, R"({"target":"focused"})",
     "invalid type: string \"focused\", expected internally tagged enum ActionTarget"},
    // Positional records.
    {"GoalArrayOfSixReads", kGoal, R"(["g","p","d","write",3,1])", ""},
    {"GoalArrayOfFive", kGoal, R"(["g","p","d","write",3])",
     "invalid length 5, expected struct OperatorGoal with 9 elements"},
    {"GoalArrayOfTen", kGoal, R"(["g","p","d","write",3,1,[],null,null,0])",
     "invalid length 10, expected fewer elements in array"},
    {"ProposalArrayOfFive", kProposal, R"(["a","s","h","click",{"type":"none"}])",
     "invalid length 6, expected struct ModelActionProposal with 12 elements"},
    {"ProposalArrayOfTen", kProposal, R"(["a","s","h","click",["none"],null,"e","r",["d"],null])",
     "invalid length 10, expected struct ModelActionProposal with 12 elements"},
    {"ProposalArrayOfElevenReads", kProposal, R"(["a","s","h","click",["none"],null,"e","r",["d"],null,0.5])",
     ""},
    {"TransitionArrayOfOneReads", kTransition, R"(["d"])", ""},
    {"TransitionEmptyArray", kTransition, "[]",
     "invalid length 0, expected struct ExpectedTransition with 4 elements"},
    {"ProgressArrayOfTwoReads", kProgress, "[2,0]", ""},
    {"ProgressArrayOfOne", kProgress, "[2]",
     "invalid length 1, expected struct TraversalProgress with 3 elements"},
    {"ProgressArrayOfFour", kProgress, "[2,0,[],1]", "invalid length 4, expected fewer elements in array"},
};

class GoalReaderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(GoalReaderTest, GivesTheExpectedMessage) {
  const auto& c = GetParam();
  EXPECT_EQ(c.read(c.json, core::JsonKeys::sorted_last_wins), c.error) << c.json;
}

INSTANTIATE_TEST_SUITE_P(Cases, GoalReaderTest, ::testing::ValuesIn(kCases), testing_support::case_name);

TEST(GoalRecords, TargetWithTwoTagsInAFrameIsADuplicate) {
  EXPECT_EQ(read_error<ActionTarget>(R"({"type":"node","node_id":"a","type":"ocr"})",
                                     core::JsonKeys::ordered_with_repeats),
            "duplicate field `type`");
}

TEST(GoalRecords, TargetsReadTheirFields) {
  auto node = read_ok<ActionTarget>(R"(["node","n1"])");
  ASSERT_TRUE(std::holds_alternative<NodeTarget>(node));
  EXPECT_EQ(std::get<NodeTarget>(node).node_id, "n1");
  auto coords = read_ok<ActionTarget>(R"({"type":"coordinates","x":10,"y":20.5,"screenshot_hash":"h"})");
  ASSERT_TRUE(std::holds_alternative<CoordinatesTarget>(coords));
  EXPECT_EQ(std::get<CoordinatesTarget>(coords).x, 10.0);
  EXPECT_EQ(std::get<CoordinatesTarget>(coords).y, 20.5);
  EXPECT_TRUE(
      std::holds_alternative<FocusedTarget>(read_ok<ActionTarget>(R"({"type":"focused","node_id":"n"})")));
  auto ocr = read_ok<ActionTarget>(R"(["ocr",18446744073709551615])");
  EXPECT_EQ(std::get<OcrTarget>(ocr).block_index, std::numeric_limits<std::uint64_t>::max());
}

TEST(GoalRecords, GoalAndProgressTakeTheirDefaults) {
  auto goal = read_ok<OperatorGoal>(R"(["g","p","d","write",3,1])");
  EXPECT_EQ(goal.capability, GoalCapability::write);
  EXPECT_TRUE(goal.required_sections.empty());
  EXPECT_FALSE(goal.approved_intent_id || goal.approved_effect);
  auto with_effect = read_ok<OperatorGoal>("{" GOAL_HEAD R"(,"max_steps":1,"approved_effect":{"text":"x"}})");
  ASSERT_TRUE(with_effect.approved_effect);
  EXPECT_EQ(core::write_json(*with_effect.approved_effect).value(), R"({"text":"x"})");
  auto progress = read_ok<TraversalProgress>("[2,0]");
  EXPECT_EQ(progress.steps_taken, 2u);
  EXPECT_EQ(progress.repeated_snapshots, 0u);
  EXPECT_TRUE(progress.covered_sections.empty());
}

TEST(GoalRecords, ProposalWithoutOptionalValuesIsWrittenWithEveryKey) {
  auto p = read_ok<ModelActionProposal>(
      R"({"action_id":"a1","snapshot_id":"s1","screenshot_hash":"h1","kind":{"type":null},)"
      R"("target":{"node_id":"n1","type":"node","zz":1},"target_evidence":"label \"Save\"","rationale":"r",)"
      R"("expected_transition":["saved"],"confidence":1,"value":null})");
  EXPECT_EQ(p.kind, ActionKind::type);
  EXPECT_FALSE(p.value || p.expected_clinical_effect || p.commit_boundary);
  EXPECT_EQ(p.confidence, 1.0f);
  EXPECT_EQ(written(p),
            R"({"action_id":"a1","snapshot_id":"s1","screenshot_hash":"h1","kind":"type",)"
            R"("target":{"type":"node","node_id":"n1"},"value":null,"target_evidence":"label \"Save\"",)"
            R"("rationale":"r","expected_transition":{"description":"saved","expected_section":null,)"
            R"("expected_text":null,"must_change_screen":false},"expected_clinical_effect":null,)"
            R"("confidence":1.0,"commit_boundary":false})");
}

TEST(GoalRecords, ProposalWritesTargetsTagFirstAndNumbersInTheirShortestForm) {
  ModelActionProposal p;
  p.action_id = "a";
  p.snapshot_id = "s";
  p.screenshot_hash = "h";
  p.kind = ActionKind::replace;
  p.target = CoordinatesTarget{10, 20.5, "h"};
  p.value = "text";
  p.target_evidence = "e";
  p.rationale = "r";
  p.expected_transition = {"d", "notes", "saved", true};
  p.expected_clinical_effect = read_ok<core::JsonValue>(R"({"z":1,"a":[true,null]})");
  p.confidence = 0.8f;
  p.commit_boundary = true;
  EXPECT_EQ(written(p),
            R"({"action_id":"a","snapshot_id":"s","screenshot_hash":"h","kind":"replace",)"
            R"("target":{"type":"coordinates","x":10.0,"y":20.5,"screenshot_hash":"h"},"value":"text",)"
            R"("target_evidence":"e","rationale":"r","expected_transition":{"description":"d",)"
            R"("expected_section":"notes","expected_text":"saved","must_change_screen":true},)"
            R"("expected_clinical_effect":{"a":[true,null],"z":1},"confidence":0.8,"commit_boundary":true})");
  p.target = FocusedTarget{};
  p.confidence = std::numeric_limits<float>::infinity();
  auto text = written(p);
  EXPECT_NE(text.find(R"("target":{"type":"focused"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("confidence":null)"), std::string::npos) << text;
  EXPECT_EQ(written(ActionTarget{OcrTarget{3}}), R"({"type":"ocr","block_index":3})");
  EXPECT_EQ(written(ActionTarget{NoTarget{}}), R"({"type":"none"})");
}

// A confidence beyond a float's range would read as infinity and be written back as null, which
// could not be read again: it is refused on the way in.
TEST(GoalRecords, ConfidenceBeyondAFloatIsRefused) {
  EXPECT_EQ(read_error<ModelActionProposal>("{" PROPOSAL_HEAD R"(,"confidence":1e39})"),
            "invalid value: floating point `1e39`, expected f32");
}

}  // namespace
}  // namespace quorval::operator_
