// Perception's pure rules: tokens and identifier checks, role names, cell texts, tables, pagination
// and the snapshot id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator/perception.h"

namespace quorval::operator_ {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

struct N {
  std::string id;
  std::string role;
  std::optional<std::string> parent;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> value = std::nullopt;
  bool visible = true;
  bool enabled = true;
  Strings actions = {};
};

std::vector<UiNode> nodes(const std::vector<N>& ns) {
  std::vector<UiNode> out;
  for (const auto& n : ns) {
    UiNode node;
    node.id = n.id;
    node.role = n.role;
    node.parent_id = n.parent;
    node.name = n.name;
    node.value = n.value;
    node.visible = n.visible;
    node.enabled = n.enabled;
    node.actions = n.actions;
    out.push_back(std::move(node));
  }
  return out;
}

Strings cells_of(const UiTableRow& row) {
  Strings out;
  for (const auto& c : row.cells) out.push_back(c.text);
  return out;
}

TEST(PerceptionTokens, CutAtEverythingButLettersAndNumbers) {
  struct Case {
    const char* text;
    Strings tokens;
  };
  const std::vector<Case> cases = {
      {"Patient MRN: 12345 (active)", {"patient", "mrn", "12345", "active"}},
      {"DOB 07-03-1985", {"dob", "07", "03", "1985"}},
      {"A12345", {"a12345"}},
      {"--/.. ", {}},
      {"", {}},
      {"\u039f\u0394\u039f\u03a3 \u03a3\u039f", {"\u03bf\u03b4\u03bf\u03c2", "\u03c3\u03bf"}},  // final sigma
      {"Straße ½ Ⅻ", {"straße", "½", "ⅻ"}},  // No and Nl count as numbers
      {"José\u00a0Nuñez", {"josé", "nuñez"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_tokens(c.text), c.tokens);
  }
}

TEST(PerceptionIdentifiers, VerifiedOnlyAsAContiguousRunOfTokens) {
  struct Case {
    const char* value;
    const char* text;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"MRN 12345", "Patient MRN: 12345 (active)", true},
      {"12345", "A12345", false},
      {"07/03/1985", "DOB 07-03-1985", true},
      {"07/03/1985", "1985-03-07", false},
      {"..//", "..// anything", false},
      {"", "anything", false},
      {"smith john", "John Smith", false},
      {"SMITH", "patient smith", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " in " + c.text);
    ForegroundContext context{.application = "EHR", .visible_text = c.text, .record_text = c.text};
    auto result = verify_identifiers(context, {{"id", c.value, !c.verified}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].verified, c.verified);
    EXPECT_EQ(result[0].value, c.value);
    // Shown in the window but outside the record's own region (a sidebar, a picker), or by a
    // helper that does not say where the record is: never verified.
    for (std::optional<std::string> record : {std::optional<std::string>("Other Patient 99887"),
                                              std::optional<std::string>()}) {
      ForegroundContext elsewhere{.application = "EHR", .visible_text = c.text, .record_text = record};
      EXPECT_FALSE(verify_identifiers(elsewhere, {{"id", c.value, true}})[0].verified);
    }
  }
}

TEST(PerceptionRoles, NormalisedForComparison) {
  struct Case {
    const char* role;
    const char* normalised;
  };
  const std::vector<Case> cases = {
      {"ControlType.DataItem", "dataitem"}, {"AXRow", "row"},   {"  Table \t", "table"},
      {"ControlType.ListItem", "listitem"}, {"Axis", "is"},     {"ControlType.", ""},
      {"controltype.AXButton", "button"},   {"ÀXRow", "Àxrow"}, {"\u00a0MenuItem\u3000", "menuitem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(normalize_role(c.role), c.normalised);
  }
}

TEST(PerceptionCells, ValueBeforeNameBothTrimmed) {
  UiNode node{.id = "n", .role = "cell"};
  EXPECT_EQ(cell_text(node), "");
  node.name = "  Name ";
  EXPECT_EQ(cell_text(node), "Name");
  node.value = " \u00a0 ";
  EXPECT_EQ(cell_text(node), "Name");
  node.value = " Value ";
  EXPECT_EQ(cell_text(node), "Value");
}

TEST(PerceptionTables, HeadersInferredFromAFullFirstRow) {
  auto tables = extract_tables(nodes({{"t", "ControlType.Table", {}, "Results"},
                                      {"r1", "AXRow", "t"},
                                      {"r2", "row", "t"},
                                      {"a", "cell", "r1", "Test"},
                                      {"b", "cell", "r1", std::nullopt, "Value"},
                                      {"c", "cell", "r2", "HbA1c"},
                                      {"d", "cell", "r2", std::nullopt, " 6.1 "}}));
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].id, "t");
  EXPECT_EQ(tables[0].name, "Results");
  EXPECT_THAT(tables[0].headers, ElementsAre("Test", "Value"));
  EXPECT_TRUE(tables[0].headers_inferred);
  ASSERT_EQ(tables[0].rows.size(), 1u);
  EXPECT_THAT(cells_of(tables[0].rows[0]), ElementsAre("HbA1c", "6.1"));
  EXPECT_EQ(tables[0].rows[0].cells[1].node_id, "d");
}

TEST(PerceptionTables, EmptyFirstRowCellKeepsBothRowsWithoutHeaders) {
  auto tables = extract_tables(nodes({{"t", "table", {}},
                                      {"r1", "row", "t"},
                                      {"r2", "row", "t"},
                                      {"a", "cell", "r1", "Test"},
                                      {"b", "cell", "r1", " "},
                                      {"c", "cell", "r2", "x"},
                                      {"d", "cell", "r2", "y"}}));
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_TRUE(tables[0].headers.empty());
  EXPECT_FALSE(tables[0].headers_inferred);
  ASSERT_EQ(tables[0].rows.size(), 2u);
  EXPECT_THAT(cells_of(tables[0].rows[0]), ElementsAre("Test", ""));
}

TEST(PerceptionTables, ShapesOfTableNodes) {
  struct Case {
    const char* name;
    std::vector<N> tree;
    std::size_t tables;
    Strings headers;
    std::vector<Strings> rows;
  };
  const std::vector<Case> cases = {
      {"single row stays a row",
       {{"t", "datagrid", {}}, {"r", "row", "t"}, {"a", "c", "r", "x"}, {"b", "c", "r", "y"}},
       1,
       {},
       {{"x", "y"}}},
      {"header items only",
       {{"t", "outline", {}}, {"h1", "HeaderItem", "t", "Name"}, {"h2", "ControlType.ColumnHeader", "t", ""}},
       1,
       {"Name", ""},
       {}},
      {"header group",
       {{"t", "table", {}},
        {"g", "header", "t"},
        {"h", "headeritem", "g", "Date"},
        {"x", "button", "g", "Sort"},
        {"r", "dataitem", "t", "Jan"}},
       1,
       {"Date"},
       {{"Jan"}}},
      {"childless row uses its trimmed name when its value is blank",
       {{"t", "table", {}}, {"r", "listitem", "t", " Aspirin ", " "}},
       1,
       {},
       {{"Aspirin"}}},
      {"childless row with no text makes no row", {{"t", "table", {}}, {"r", "row", "t"}}, 0, {}, {}},
      {"other children make no table",
       {{"t", "table", {}}, {"g", "group", "t"}, {"r", "row", "g", "deep"}},
       0,
       {},
       {}},
      {"list rows whatever their roles",
       {{"l", "AXList", {}},
        {"a", "button", "l", "One"},
        {"b", "image", "l", std::nullopt, " "},
        {"c", "text", "l", std::nullopt, "Two"}},
       1,
       {},
       {{"One"}, {"Two"}}},
      {"list of empty children", {{"l", "list", {}}, {"a", "item", "l", " "}, {"b", "item", "l"}}, 0, {}, {}},
      {"unknown role", {{"t", "grid", {}}, {"r", "row", "t", "x"}}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tables = extract_tables(nodes(c.tree));
    ASSERT_EQ(tables.size(), c.tables);
    if (c.tables == 0) continue;
    EXPECT_EQ(tables[0].headers, c.headers);
    EXPECT_FALSE(tables[0].headers_inferred);
    std::vector<Strings> rows;
    for (const auto& r : tables[0].rows) rows.push_back(cells_of(r));
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(PerceptionTables, NestedTableNodesMakeTablesOfTheirOwnInNodeOrder) {
  auto tables = extract_tables(nodes({{"outer", "table", {}},
                                      {"r", "row", "outer", "outer row"},
                                      {"inner", "list", "outer"},
                                      {"i", "item", "inner", "inner item"}}));
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].id, "outer");
  EXPECT_EQ(tables[1].id, "inner");
}

TEST(PerceptionPagination, FirstClickableMatchFillsEachSlot) {
  struct Case {
    const char* name;
    std::vector<N> tree;
    std::optional<PaginationHint> hint;
  };
  const std::vector<Case> cases = {
      {"next button and label",
       {{"l", "text", {}, "Page 2 of 7"}, {"n", "button", {}, " Next "}, {"n2", "link", {}, "next"}},
       PaginationHint{"n", std::nullopt, "Page 2 of 7"}},
      {"label alone is no pagination", {{"l", "text", {}, "Page 2 of 7"}}, std::nullopt},
      {"disabled and invisible controls do not count",
       {{"a", "button", {}, "Next", std::nullopt, true, false},
        {"b", "button", {}, "Next", std::nullopt, false, true}},
       std::nullopt},
      {"clickable by role spelling",
       {{"a", "AXButton", {}, "»"},
        {"b", "ControlType.Hyperlink", {}, "‹"},
        {"c", "MenuItem", {}, "Previous"}},
       PaginationHint{"a", "b", std::nullopt}},
      {"click action counts, Click does not",
       {{"a", "text", {}, "Older", std::nullopt, true, true, {"Click"}},
        {"b", "text", {}, "Older", std::nullopt, true, true, {"focus", "click"}}},
       PaginationHint{"b", std::nullopt, std::nullopt}},
      {"previous after next",
       {{"a", "button", {}, "next"}, {"b", "button", {}, "NEWER"}},
       PaginationHint{"a", "b", std::nullopt}},
      {"value wins over name", {{"a", "button", {}, "Next", "Go"}}, std::nullopt},
      {"invisible label is skipped",
       {{"x", "text", {}, "Page 1 of 2", std::nullopt, false},
        {"y", "text", {}, "PAGE 3 OF 9"},
        {"p", "button", {}, "prev"}},
       PaginationHint{std::nullopt, "p", "PAGE 3 OF 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hint = detect_pagination(nodes(c.tree));
    ASSERT_EQ(hint.has_value(), c.hint.has_value());
    if (!hint) continue;
    EXPECT_EQ(hint->next_node_id, c.hint->next_node_id);
    EXPECT_EQ(hint->prev_node_id, c.hint->prev_node_id);
    EXPECT_EQ(hint->page_label, c.hint->page_label);
  }
}

TEST(PerceptionSnapshotId, FirstTwelveBytesOfTheHashOnACharacterBoundary) {
  EXPECT_EQ(snapshot_id_for("0123456789abcdef", 1700000000123).value(), "0123456789ab-1700000000123");
  EXPECT_EQ(snapshot_id_for("0123456789ab", 5).value(), "0123456789ab-5");
  EXPECT_EQ(snapshot_id_for("0123456789abé", 0).value(), "0123456789ab-0");
  for (const char* bad : {"", "0123456789a", "0123456789aé"}) {  // the last cuts "é" in half
    SCOPED_TRACE(bad);
    EXPECT_EQ(snapshot_id_for(bad, 1).error(), kInvalidCaptureHash);
  }
  EXPECT_EQ(unix_millis(core::WallTime(std::chrono::nanoseconds(1'999'999'999))), 1999u);
  EXPECT_EQ(unix_millis(core::WallTime(-std::chrono::milliseconds(5))), 0u);
}

TEST(PerceptionSnapshot, VerifiedKindsUseTheRecordTextOnly) {
  Observation observation;
  observation.context.application = "EHR";
  observation.context.window_title = "Chart";
  observation.context.visible_text = "Patient MRN 12345 DOB 07/03/1985";
  observation.context.record_text = "Patient MRN 12345 DOB 07/03/1985";
  observation.ocr_blocks = {OcrBlock{.text = "DOB 07/03/1985", .confidence = 0.9f, .bounds = {}},
                            OcrBlock{.text = "NHS 999", .confidence = 0.9f, .bounds = {}}};
  observation.screenshot_hash = std::string(64, 'a');
  observation.nodes = nodes({{"n", "button", {}, "Next"}});
  const std::vector<ObservedIdentifier> identifiers = {{"mrn", "12345", false},
                                                       {"dob", "07-03-1985", false},
                                                       {"mrn", "MRN 12345", false},
                                                       {"nhs", "12345 DOB", false},
                                                       {"nhs", "NHS 999", false},
                                                       {"name", "Smith", true}};
  auto snapshot = snapshot_from_observation(observation, "patient-1", identifiers, "labs", 42);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  // Input order. "MRN 12345" and "12345 DOB" are the record number seen again, not further
  // identifiers; "NHS 999" is only in the OCR text of the whole screen, which is not the record.
  EXPECT_THAT(snapshot->verified_identifier_kinds, ElementsAre("mrn", "dob"));
  EXPECT_EQ(snapshot->snapshot_id, "aaaaaaaaaaaa-42");
  EXPECT_EQ(snapshot->patient_id, "patient-1");
  EXPECT_EQ(snapshot->section, "labs");
  EXPECT_EQ(snapshot->dialog_state, std::nullopt);
  ASSERT_TRUE(snapshot->pagination.has_value());
  EXPECT_EQ(snapshot->pagination->next_node_id, "n");

  // Without the record's region nothing verifies, whatever the rest of the window shows.
  observation.context.record_text = std::nullopt;
  auto verified = verify_identifiers(observation.context, identifiers);
  EXPECT_FALSE(verified[0].verified);
  EXPECT_FALSE(verified[1].verified);
  observation.context.record_text = "Patient MRN 12345 DOB 07/03/1985";

  observation.screenshot_hash = "short";
  EXPECT_EQ(snapshot_from_observation(observation, "p", {}, std::nullopt, 1).error(), kInvalidCaptureHash);
}

}  // namespace
}  // namespace quorval::operator_
