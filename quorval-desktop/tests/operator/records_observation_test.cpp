#include "operator/records_observation.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_test_support.h"

namespace quorval::operator_ {
namespace {

using testing_support::read_error;
using testing_support::read_ok;
using testing_support::ReadCase;
using testing_support::written;

constexpr auto kSnapshot = &read_error<UiSnapshot>;
constexpr auto kNode = &read_error<UiNode>;
constexpr auto kOcr = &read_error<OcrBlock>;
constexpr auto kRect = &read_error<Rect>;
constexpr auto kTable = &read_error<UiTable>;
constexpr auto kRow = &read_error<UiTableRow>;
constexpr auto kCell = &read_error<UiTableCell>;
constexpr auto kPage = &read_error<PaginationHint>;
constexpr auto kContext = &read_error<ForegroundContext>;
constexpr auto kObservation = &read_error<Observation>;
constexpr auto kIdentifier = &read_error<ObservedIdentifier>;
constexpr auto kIdentifiers = &read_error<std::vector<ObservedIdentifier>>;

#define SNAP_HEAD \
  R"("snapshot_id":"abc-1","observed_at_ms":1,"application":"EHR","screenshot_hash":"h","patient_id":"p","verified_identifier_kinds":[])"
#define CTX R"({"application":"EHR","visible_text":"t"})"

const ReadCase kObservationCases[] = {
    // Neither object nor array.
    {"NodeAsString", kNode, R"("x")", "invalid type: string \"x\", expected struct UiNode"},
    {"SnapshotAsNull", kSnapshot, "null", "invalid type: null, expected struct UiSnapshot"},
    {"ObservationAsNumber", kObservation, "7", "invalid type: integer `7`, expected struct Observation"},
    {"ContextAsBool", kContext, "true", "invalid type: boolean `true`, expected struct ForegroundContext"},
    {"RectAsString", kRect, R"("r")", "invalid type: string \"r\", expected struct Rect"},
    {"TableRowAsNumber", kRow, "1.5", "invalid type: floating point `1.5`, expected struct UiTableRow"},
    // Missing fields: the first in declared order, only once every present value was valid.
    {"SnapshotWithoutIdAndApplication", kSnapshot, R"({"observed_at_ms":1})", "missing field `snapshot_id`"},
    {"SnapshotWithoutKinds", kSnapshot,
     R"({"snapshot_id":"s","observed_at_ms":1,"application":"a","screenshot_hash":"h","patient_id":"p"})",
     "missing field `verified_identifier_kinds`"},
    {"BadValueBeatsMissingKey", kSnapshot, R"({"observed_at_ms":-1})",
     "invalid value: integer `-1`, expected u64"},
    {"FirstBadValueInByteOrder", kSnapshot, R"({"snapshot_id":1,"application":2})",
     "invalid type: integer `2`, expected a string"},
    {"OcrWithoutBounds", kOcr, R"({"text":"t","confidence":0.9})", "missing field `bounds`"},
    {"CellWithoutNodeId", kCell, R"({"text":"t"})", "missing field `node_id`"},
    {"IdentifierWithoutVerified", kIdentifier, R"({"kind":"mrn","value":"1"})", "missing field `verified`"},
    {"ObservationWithoutScope", kObservation, R"({"context":)" CTX R"(,"nodes":[]})",
     "missing field `scope`"},
    // Values of the wrong type; null refused where a default exists.
    {"ObservedAtWithFraction", kSnapshot, "{" SNAP_HEAD R"(,"observed_at_ms":5.0})",
     "invalid type: floating point `5.0`, expected u64"},
    {"ObservedAtWithExponent", kSnapshot, "{" SNAP_HEAD R"(,"observed_at_ms":5e3})",
     "invalid type: floating point `5000.0`, expected u64"},
    {"ObservedAtNegative", kSnapshot, "{" SNAP_HEAD R"(,"observed_at_ms":-1})",
     "invalid value: integer `-1`, expected u64"},
    {"ObservedAtAsString", kSnapshot, "{" SNAP_HEAD R"(,"observed_at_ms":"5"})",
     "invalid type: string \"5\", expected u64"},
    {"ObservedAtMaximum", kSnapshot, "{" SNAP_HEAD R"(,"observed_at_ms":18446744073709551615})", ""},
    {"ObservedAtZero", kSnapshot, "{" SNAP_HEAD R"(,"observed_at_ms":0})", ""},
    {"SnapshotNodesNull", kSnapshot, "{" SNAP_HEAD R"(,"nodes":null})",
     "invalid type: null, expected a sequence"},
    {"SnapshotPaginationNullIsAbsent", kSnapshot, "{" SNAP_HEAD R"(,"pagination":null})", ""},
    {"NodeEnabledNull", kNode, R"({"id":"n","role":"button","enabled":null})",
     "invalid type: null, expected a boolean"},
    {"NodeActionsNull", kNode, R"({"id":"n","role":"button","actions":null})",
     "invalid type: null, expected a sequence"},
    {"NodeActionNotString", kNode, R"({"id":"n","role":"button","actions":["click",3]})",
     "invalid type: integer `3`, expected a string"},
    {"NodeBoundsNullIsAbsent", kNode, R"({"id":"n","role":"button","bounds":null,"name":null})", ""},
    {"NodeBadBoundsRefusesNode", kNode, R"({"id":"n","role":"button","bounds":{"x":1,"y":2,"width":3}})",
     "missing field `height`"},
    {"OcrBoundsNull", kOcr, R"({"text":"t","confidence":0.9,"bounds":null})",
     "invalid type: null, expected struct Rect"},
    {"OcrConfidenceString", kOcr, R"({"text":"t","confidence":"high","bounds":[0,0,1,1]})",
     "invalid type: string \"high\", expected f32"},
    {"RectNegativeWidthReads", kRect, R"({"x":1,"y":2,"width":-3,"height":4})", ""},
    {"RectNullWidth", kRect, R"({"x":1,"y":2,"width":null,"height":4})", "invalid type: null, expected f64"},
    {"TableHeadersInferredNull", kTable, R"({"id":"t","headers":[],"headers_inferred":null,"rows":[]})",
     "invalid type: null, expected a boolean"},
    {"ContextVisibleTextNull", kContext, R"({"application":"a","visible_text":null})",
     "invalid type: null, expected a string"},
    {"ObservationScopeNullReads", kObservation, R"({"context":)" CTX R"(,"nodes":[],"scope":null})", ""},
    {"ObservationNodesMissing", kObservation, R"({"context":)" CTX R"(,"scope":1})", "missing field `nodes`"},
    {"ObservationBadNodeRefusesAll", kObservation, R"({"context":)" CTX R"(,"nodes":[{"id":"n"}],"scope":1})",
     "missing field `role`"},
    {"ExtraKeysSkipped", kObservation,
     R"({"context":{"application":"EHR","visible_text":"t","zzz":[1,{"a":null}]},"nodes":[],"scope":{},"AAA":null})",
     ""},
    // Positional form: too short names the first field without default, too long the array's length.
    {"RectArrayReads", kRect, "[10,20,30,40]", ""},
    {"RectArrayOfThree", kRect, "[10,20,30]", "invalid length 3, expected struct Rect with 4 elements"},
    {"RectArrayOfFive", kRect, "[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
    {"NodeArrayOfFiveReads", kNode, R"(["n","button",null,null,null])", ""},
    {"NodeArrayOfFour", kNode, R"(["n","button",null,null])",
     "invalid length 4, expected struct UiNode with 10 elements"},
    {"NodeArrayOfEleven", kNode, R"(["n","b",null,null,null,true,true,true,[],null,1])",
     "invalid length 11, expected fewer elements in array"},
    {"OcrArrayOfThreeReads", kOcr, R"(["t",0.5,[0,0,1,1]])", ""},
    {"OcrArrayOfTwo", kOcr, R"(["t",0.5])", "invalid length 2, expected struct OcrBlock with 4 elements"},
    {"SnapshotArrayOfNineReads", kSnapshot, R"(["s",1,"a",null,"h","p",[],null,null])", ""},
    {"SnapshotArrayOfEight", kSnapshot, R"(["s",1,"a",null,"h","p",[],null])",
     "invalid length 8, expected struct UiSnapshot with 13 elements"},
    {"SnapshotArrayOfFourteen", kSnapshot, R"(["s",1,"a",null,"h","p",[],null,null,[],[],[],null,0])",
     "invalid length 14, expected fewer elements in array"},
    {"TableArrayOfFour", kTable, R"(["t",null,[],false])",
     "invalid length 4, expected struct UiTable with 5 elements"},
    {"RowEmptyArray", kRow, "[]", "invalid length 0, expected struct UiTableRow with 1 element"},
    {"CellArrayOfTwo", kCell, R"(["t",null])",
     "invalid length 2, expected struct UiTableCell with 3 elements"},
    {"PaginationEmptyObjectReads", kPage, "{}", ""},
    {"PaginationEmptyArray", kPage, "[]", "invalid length 0, expected struct PaginationHint with 3 elements"},
    {"ContextArrayOfFour", kContext, R"(["a",null,null,null])",
     "invalid length 4, expected struct ForegroundContext with 6 elements"},
    {"ObservationArrayOfFour", kObservation, R"([)" CTX R"(,[],"h",[]])",
     "invalid length 4, expected struct Observation with 6 elements"},
    {"ObservationArrayOfSixReads", kObservation, R"([)" CTX R"(,[],"h",[],null,null])", ""},
    {"IdentifierArrayReads", kIdentifier, R"(["mrn","123",true])", ""},
    {"IdentifierArrayOfTwo", kIdentifier, R"(["mrn","123"])",
     "invalid length 2, expected struct ObservedIdentifier with 3 elements"},
    // The `identifiers` argument takes only an array.
    {"IdentifierListNull", kIdentifiers, "null", "invalid type: null, expected a sequence"},
    {"IdentifierListObject", kIdentifiers, R"({"kind":"mrn"})", "invalid type: map, expected a sequence"},
    {"IdentifierListEmptyReads", kIdentifiers, "[]", ""},
    {"IdentifierListBadElement", kIdentifiers,
     R"([{"kind":"mrn","value":"1","verified":true},{"kind":"dob"}])", "missing field `value`"},
};

class ObservationReaderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ObservationReaderTest, GivesTheExpectedMessage) {
  const auto& c = GetParam();
  EXPECT_EQ(c.read(c.json, core::JsonKeys::sorted_last_wins), c.error) << c.json;
}

INSTANTIATE_TEST_SUITE_P(Cases, ObservationReaderTest, ::testing::ValuesIn(kObservationCases),
                         testing_support::case_name);

TEST(ObservationRecords, NodeWithOnlyIdAndRoleTakesItsDefaults) {
  auto node = read_ok<UiNode>(R"({"id":"n1","role":"button"})");
  EXPECT_TRUE(node.enabled);
  EXPECT_FALSE(node.visible);
  EXPECT_FALSE(node.editable);
  EXPECT_TRUE(node.actions.empty());
  EXPECT_FALSE(node.name || node.value || node.bounds || node.parent_id);
  EXPECT_EQ(
      written(node),
      R"({"id":"n1","role":"button","name":null,"value":null,"bounds":null,"enabled":true,"visible":false,)"
      R"("editable":false,"actions":[],"parent_id":null})");
}

TEST(ObservationRecords, SnapshotWithoutDefaultedFieldsReadsEmptyAndWritesAllThirteenKeys) {
  auto snap = read_ok<UiSnapshot>("{" SNAP_HEAD "}");
  EXPECT_TRUE(snap.nodes.empty() && snap.ocr_blocks.empty() && snap.tables.empty());
  EXPECT_FALSE(snap.pagination || snap.window_title || snap.section || snap.dialog_state);
  EXPECT_EQ(written(snap),
            R"({"snapshot_id":"abc-1","observed_at_ms":1,"application":"EHR","window_title":null,)"
            R"("screenshot_hash":"h","patient_id":"p","verified_identifier_kinds":[],"section":null,)"
            R"("dialog_state":null,"nodes":[],"ocr_blocks":[],"tables":[],"pagination":null})");
}

TEST(ObservationRecords, RectOfIntegersReadsAsFloatsAndWritesWholeValuesWithFraction) {
  auto from_object = read_ok<Rect>(R"({"x":10,"y":20,"width":30,"height":40})");
  auto from_array = read_ok<Rect>("[10,20,30,40]");
  EXPECT_EQ(written(from_object), R"({"x":10.0,"y":20.0,"width":30.0,"height":40.0})");
  EXPECT_EQ(written(from_array), written(from_object));
  EXPECT_EQ(written(Rect{0, -0.5, 1e21, 0.1}), R"({"x":0.0,"y":-0.5,"width":1e21,"height":0.1})");
}

TEST(ObservationRecords, NonFiniteRectIsWrittenAsNullAndDoesNotReadBack) {
  Rect r{1, 2, std::numeric_limits<double>::infinity(), std::nan("")};
  auto text = written(r);
  EXPECT_EQ(text, R"({"x":1.0,"y":2.0,"width":null,"height":null})");
  EXPECT_EQ(read_error<Rect>(text), "invalid type: null, expected f64");
}

TEST(ObservationRecords, ConfidenceKeepsTheNearestFloat) {
  auto one = read_ok<OcrBlock>(R"({"text":"t","confidence":1,"bounds":[0,0,1,1]})");
  EXPECT_EQ(one.confidence, 1.0f);
  EXPECT_EQ(one.screenshot_hash, "");
  EXPECT_EQ(read_error<OcrBlock>(R"({"text":"t","confidence":1e39,"bounds":[0,0,1,1]})"),
            "invalid value: floating point `1e39`, expected f32");
  auto tenth = read_ok<OcrBlock>(R"({"text":"t","confidence":0.8,"bounds":[0,0,1,1],"screenshot_hash":"h"})");
  EXPECT_EQ(tenth.confidence, 0.8f);
  EXPECT_EQ(
      written(tenth),
      R"({"text":"t","confidence":0.8,"bounds":{"x":0.0,"y":0.0,"width":1.0,"height":1.0},"screenshot_hash":"h"})");
}

TEST(ObservationRecords, ObservationKeepsItsScopeAsReceived) {
  auto null_scope = read_ok<Observation>(R"({"context":)" CTX R"(,"nodes":[],"scope":null})");
  EXPECT_TRUE(null_scope.scope.is_null());
  EXPECT_EQ(null_scope.screenshot_hash, "");
  auto obj = read_ok<Observation>(R"({"context":)" CTX R"(,"nodes":[],"scope":{"pid":42,"w":[1,2.5]}})");
  EXPECT_EQ(core::write_json(obj.scope).value(), R"({"pid":42,"w":[1,2.5]})");
}

TEST(ObservationRecords, TableAndPaginationRoundTrip) {
  UiTable t{"tbl",
            std::nullopt,
            {"Date", "Note"},
            true,
            {UiTableRow{{UiTableCell{"1 May", Rect{1, 2, 3, 4}, "c1"}}}}};
  const std::string text =
      R"({"id":"tbl","name":null,"headers":["Date","Note"],"headers_inferred":true,"rows":[{"cells":[)"
      R"({"text":"1 May","bounds":{"x":1.0,"y":2.0,"width":3.0,"height":4.0},"node_id":"c1"}]}]})";
  EXPECT_EQ(written(t), text);
  EXPECT_EQ(written(read_ok<UiTable>(text)), text);
  EXPECT_EQ(written(PaginationHint{"next", std::nullopt, "Page 2"}),
            R"({"next_node_id":"next","prev_node_id":null,"page_label":"Page 2"})");
}

TEST(ObservationRecords, IdentifierListAndIdentityContextWriteInDeclaredOrder) {
  std::vector<ObservedIdentifier> ids{{"mrn", "12\"3", true}, {"dob", "1970-01-01", false}};
  EXPECT_EQ(
      written(ids),
      R"([{"kind":"mrn","value":"12\"3","verified":true},{"kind":"dob","value":"1970-01-01","verified":false}])");
  IdentityContext ctx{"p1", ids, "EHR", std::nullopt, "notes", "hash"};
  EXPECT_EQ(
      written(ctx),
      R"({"patient_id":"p1","identifiers":[{"kind":"mrn","value":"12\"3","verified":true},)"
      R"({"kind":"dob","value":"1970-01-01","verified":false}],"application":"EHR","window_title":null,)"
      R"("section":"notes","screenshot_hash":"hash"})");
}

TEST(ObservationRecords, SnapshotRoundTripsThroughItsText) {
  UiSnapshot s;
  s.snapshot_id = "abcdefabcdef-1700000000000";
  s.observed_at_ms = 1700000000000;
  s.application = "EHR";
  s.window_title = "Chart — Ünïcode";
  s.screenshot_hash = "abcdefabcdef0123";
  s.patient_id = "p";
  s.verified_identifier_kinds = {"mrn", "mrn"};
  s.nodes.push_back(
      UiNode{"n1", "edit", "Note", "x", Rect{1, 2, 3, 4}, false, true, true, {"click"}, "root"});
  s.ocr_blocks.push_back(OcrBlock{"Hello", 0.75f, Rect{5, 6, 7, 8}, "abcdefabcdef0123"});
  s.pagination = PaginationHint{std::nullopt, "prev", std::nullopt};
  auto text = written(s);
  EXPECT_EQ(written(read_ok<UiSnapshot>(text)), text);
}

}  // namespace
}  // namespace quorval::operator_
