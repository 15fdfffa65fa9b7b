#include "operator/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "operator/act_verify.h"

namespace quorval::operator_ {
namespace {

core::JsonValue json_value(std::string_view text) {
  return core::parse_json(text).value();
}

UiSnapshot snapshot() {
  UiSnapshot s;
  s.snapshot_id = "abc-1";
  s.screenshot_hash = "hash-1";
  s.patient_id = "patient-1";
  s.verified_identifier_kinds = {"mrn", "dob"};
  UiNode hidden{.id = "save", .role = "button", .bounds = Rect{500, 500, 10, 10}, .visible = false};
  UiNode save{.id = "save", .role = "button", .bounds = Rect{10, 50, 40, 20}, .visible = true};
  UiNode off{.id = "off", .role = "button", .enabled = false, .visible = true};
  UiNode twin_a{.id = "twin", .role = "button", .visible = true};
  UiNode twin_b{.id = "twin", .role = "button", .visible = true};
  UiNode bare{.id = "bare", .role = "button", .visible = true};
  UiNode dose{.id = "dose-field", .role = "textbox", .name = "dose", .visible = true, .editable = true};
  s.nodes = {hidden, save, off, twin_a, twin_b, bare, dose};
  s.ocr_blocks = {OcrBlock{"Allergies", 0.7f, Rect{10, 20, 100, 40}, "hash-1"},
                  OcrBlock{"Old", 0.9f, Rect{}, "hash-0"}, OcrBlock{"Faint", 0.69f, Rect{}, "hash-1"}};
  return s;
}

OperatorGoal goal() {
  OperatorGoal g;
  g.patient_id = "patient-1";
  g.capability = GoalCapability::write;
  g.max_steps = 10;
  g.max_repeated_snapshots = 3;
  g.approved_intent_id = "i1";
  return g;
}

ModelActionProposal proposal() {
  ModelActionProposal p;
  p.snapshot_id = "abc-1";
  p.screenshot_hash = "hash-1";
  p.kind = ActionKind::click;
  p.target = NodeTarget{"save"};
  p.expected_transition.must_change_screen = true;
  p.confidence = 0.8f;
  return p;
}

struct Case {
  const char* name;
  std::function<void(OperatorGoal&, UiSnapshot&, ModelActionProposal&, TraversalProgress&)> change;
  std::string_view reason;
};

TEST(PolicyRules, FirstFailingRuleGivesTheReason) {
  using G = OperatorGoal;
  using S = UiSnapshot;
  using P = ModelActionProposal;
  using T = TraversalProgress;
  const std::string_view ok = kPolicyAllowedReason;
  std::vector<Case> cases = {
      {"allowed click", [](G&, S&, P&, T&) {}, ok},
      {"one identifier, everything else wrong too",
       [](G&, S& s, P& p, T& t) {
         s.verified_identifier_kinds = {"mrn"};
         p.screenshot_hash = "x";
         p.confidence = 0;
         t.steps_taken = 99;
       },
       "patient identity is not verified with two identifiers"},
      {"repeated kind counts once",
       [](G&, S& s, P&, T&) {
         s.verified_identifier_kinds = {"mrn", "mrn"};
       },
       "patient identity is not verified with two identifiers"},
      {"other patient", [](G&, S& s, P&, T&) { s.patient_id = "patient-2"; },
       "patient identity is not verified with two identifiers"},
      {"stale hash", [](G&, S&, P& p, T&) { p.screenshot_hash = "hash-0"; },
       "model proposal targets a stale observation"},
      {"stale id", [](G&, S&, P& p, T&) { p.snapshot_id = "abc-0"; },
       "model proposal targets a stale observation"},
      {"confidence 0.79", [](G&, S&, P& p, T&) { p.confidence = 0.79f; },
       "model action confidence is below policy threshold"},
      {"steps at limit", [](G&, S&, P&, T& t) { t.steps_taken = 10; }, "operator step limit reached"},
      {"max steps zero", [](G& g, S&, P&, T&) { g.max_steps = 0; }, "operator step limit reached"},
      {"repeats at limit", [](G&, S&, P&, T& t) { t.repeated_snapshots = 3; }, ok},
      {"repeats past limit", [](G&, S&, P&, T& t) { t.repeated_snapshots = 4; },
       "operator repeated-screen limit reached"},
      {"hidden twin does not count", [](G&, S&, P& p, T&) { p.target = NodeTarget{"save"}; }, ok},
      {"two visible twins", [](G&, S&, P& p, T&) { p.target = NodeTarget{"twin"}; },
       "model target is absent or ambiguous"},
      {"no node", [](G&, S&, P& p, T&) { p.target = NodeTarget{"nope"}; },
       "model target is absent or ambiguous"},
      {"disabled", [](G&, S&, P& p, T&) { p.target = NodeTarget{"off"}; }, "model target is disabled"},
      {"ocr at 0.7", [](G&, S&, P& p, T&) { p.target = OcrTarget{0}; }, ok},
      {"ocr out of range", [](G&, S&, P& p, T&) { p.target = OcrTarget{3}; }, "OCR target does not exist"},
      {"ocr other hash", [](G&, S&, P& p, T&) { p.target = OcrTarget{1}; },
       "OCR target is stale or uncertain"},
      {"ocr faint", [](G&, S&, P& p, T&) { p.target = OcrTarget{2}; }, "OCR target is stale or uncertain"},
      {"coordinates stale",
       [](G&, S&, P& p, T&) {
         p.target = CoordinatesTarget{1, 2, "hash-0"};
       },
       "coordinate target is bound to a stale screenshot"},
      {"click without target", [](G&, S&, P& p, T&) { p.target = NoTarget{}; },
       "action requires an explicit target"},
      {"wait without target",
       [](G&, S&, P& p, T&) {
         p.kind = ActionKind::wait;
         p.target = NoTarget{};
       },
       ok},
      {"finish before coverage",
       [](G& g, S&, P& p, T& t) {
         g.required_sections = {"labs", "meds"};
         t.covered_sections = {"labs"};
         p.kind = ActionKind::finish;
         p.target = NoTarget{};
       },
       "model cannot finish before required chart coverage"},
      {"finish after coverage",
       [](G& g, S&, P& p, T& t) {
         g.required_sections = {"labs"};
         t.covered_sections = {"meds", "labs"};
         p.kind = ActionKind::finish;
         p.target = NoTarget{};
       },
       ok},
      {"click with effect on a read goal",
       [](G& g, S&, P& p, T&) {
         g.capability = GoalCapability::read;
         p.expected_clinical_effect = json_value(R"({"text":"x"})");
       },
       "write action is outside an approved clinical intent"},
      {"confirm focused, no effects",
       [](G&, S&, P& p, T&) {
         p.kind = ActionKind::confirm;
         p.target = FocusedTarget{};
       },
       ok},
      {"confirm focused, goal has an effect",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"({"text":"x"})");
         p.kind = ActionKind::confirm;
         p.target = FocusedTarget{};
       },
       "proposed clinical effect differs from approved effect"},
      {"confirm without target",
       [](G&, S&, P& p, T&) {
         p.kind = ActionKind::confirm;
         p.target = NoTarget{};
       },
       "action requires an explicit target"},
      {"effect 1 against 1.0",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value("1");
         p.expected_clinical_effect = json_value("1.0");
       },
       "proposed clinical effect differs from approved effect"},
      // Only the approved text may be typed, never another leaf of the effect.
      {"type the approved text",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"({"text":"Start amoxicillin 500 mg","dose":"500"})");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = FocusedTarget{};
         p.value = "Start amoxicillin 500 mg";
       },
       ok},
      {"type the dose of a text effect",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"({"text":"Start amoxicillin 500 mg","dose":"500"})");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = NodeTarget{"dose-field"};
         p.value = "500";
       },
       "typed value differs from the exact approved effect"},
      {"type a nested string",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"({"lines":[{"a":"BP 120/80"}]})");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = FocusedTarget{};
         p.value = "BP 120/80";
       },
       "typed value differs from the exact approved effect"},
      {"keyed effect: the value approved for the field typed into",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"({"dose":500,"route":"oral"})");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::replace;
         p.target = NodeTarget{"dose-field"};
         p.value = "500";
       },
       ok},
      {"keyed effect: another field's value",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"({"dose":"500","route":"oral"})");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = NodeTarget{"dose-field"};
         p.value = "oral";
       },
       "typed value differs from the exact approved effect"},
      {"keyed effect: the focused field names no key",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"({"dose":"500"})");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = FocusedTarget{};
         p.value = "500";
       },
       "typed value differs from the exact approved effect"},
      {"type a key of the effect",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"({"lines":"x"})");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = FocusedTarget{};
         p.value = "lines";
       },
       "typed value differs from the exact approved effect"},
      {"type true against a boolean in a list",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"([true])");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = FocusedTarget{};
         p.value = "true";
       },
       "typed value differs from the exact approved effect"},
      {"plain string effect",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"("x")");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = FocusedTarget{};
         p.value = "x";
       },
       ok},
      {"type without any effect",
       [](G&, S&, P& p, T&) {
         p.kind = ActionKind::type;
         p.target = FocusedTarget{};
         p.value = "x";
       },
       "typed value differs from the exact approved effect"},
      {"type without value",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"("x")");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = FocusedTarget{};
       },
       "typed value differs from the exact approved effect"},      // A write verified by nothing the operator sees would be kept as done when it did nothing.
      {"commit naming only a section",
       [](G&, S&, P& p, T&) {
         p.commit_boundary = true;
         p.expected_transition = ExpectedTransition{"saved", "orders", std::nullopt, false};
       },
       kNoObservablePostcondition},
      {"type naming an empty text",
       [](G& g, S&, P& p, T&) {
         g.approved_effect = json_value(R"("x")");
         p.expected_clinical_effect = g.approved_effect;
         p.kind = ActionKind::type;
         p.target = FocusedTarget{};
         p.value = "x";
         p.expected_transition = ExpectedTransition{"typed", std::nullopt, "", false};
       },
       kNoObservablePostcondition},
      {"commit naming a text that must appear",
       [](G&, S&, P& p, T&) {
         p.commit_boundary = true;
         p.expected_transition = ExpectedTransition{"saved", std::nullopt, "Saved", false};
       },
       ok},
      {"read naming nothing",
       [](G&, S&, P& p, T&) {
         p.kind = ActionKind::scroll;
         p.target = FocusedTarget{};
         p.expected_transition = ExpectedTransition{};
       },
       ok},
      {"a click naming nothing is a write", [](G&, S&, P& p, T&) { p.expected_transition = ExpectedTransition{}; },
       kNoObservablePostcondition},
      // Text typed one key at a time would escape the exact-text rule.
      {"a character key under an approved intent",
       [](G&, S&, P& p, T&) {
         p.kind = ActionKind::key;
         p.target = NoTarget{};
         p.value = "C";
       },
       "typed value differs from the exact approved effect"},
      {"shift and a character",
       [](G&, S&, P& p, T&) {
         p.kind = ActionKind::key;
         p.target = NoTarget{};
         p.value = "shift+c";
       },
       "typed value differs from the exact approved effect"},
      {"space",
       [](G&, S&, P& p, T&) {
         p.kind = ActionKind::key;
         p.target = NoTarget{};
         p.value = "Space";
       },
       "typed value differs from the exact approved effect"},
  };
  // Every key the display knows may be named: only keys that put no character in, take none out and
  // paste, cut, undo or redo nothing may go under an approved write.
  for (const char* key : {"period", "U00FC", "adiaeresis", "minus", "shift+KP_Add", "KP_1", "ctrl+v", "ctrl+V",
                          "ctrl+shift+v", "shift+Insert", "Insert", "ctrl+x", "ctrl+z", "ctrl+y", "cmd+v",
                          "BackSpace", "Delete", "a+b", "ctrl+", "ctrl+comma"})
    cases.push_back({key,
                     [key](G&, S&, P& p, T&) {
                       p.kind = ActionKind::key;
                       p.target = NoTarget{};
                       p.value = key;
                     },
                     "typed value differs from the exact approved effect"});
  for (const char* key : {"Return", "KP_Enter", "Tab", "shift+tab", "Escape", "F5", "ctrl+s", "alt+f", "ctrl+a",
                          "PageDown", "ctrl+shift+s"})
    cases.push_back({key,
                     [key](G&, S&, P& p, T&) {
                       p.kind = ActionKind::key;
                       p.target = NoTarget{};
                       p.value = key;
                     },
                     ok});
  for (const auto& c : cases) {
    auto g = goal();
    auto s = snapshot();
    auto p = proposal();
    TraversalProgress t;
    c.change(g, s, p, t);
    const auto d = check_proposal_policy(g, s, p, t);
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.allowed, c.reason == kPolicyAllowedReason) << c.name;
  }
}

// What a proposal may do is decided by the native action it would produce, not by its label: a read
// goal may scroll, wait, finish and press navigation keys, and every other action is a write that
// needs an approved intent.
TEST(PolicyClassification, EveryKindAndKeyByTheNativeActionItProduces) {
  struct Row {
    ActionKind kind;
    ActionTarget target;
    std::optional<std::string> value;
    bool write;
  };
  std::vector<Row> rows = {
      {ActionKind::click, NodeTarget{"save"}, {}, true},
      {ActionKind::click, OcrTarget{0}, {}, true},
      {ActionKind::click, CoordinatesTarget{5, 5, "hash-1"}, {}, true},
      {ActionKind::double_click, NodeTarget{"save"}, {}, true},
      {ActionKind::focus, NodeTarget{"dose-field"}, {}, true},
      {ActionKind::select, NodeTarget{"save"}, {}, true},
      {ActionKind::type, FocusedTarget{}, "x", true},
      {ActionKind::replace, NodeTarget{"dose-field"}, "x", true},
      {ActionKind::confirm, FocusedTarget{}, {}, true},
      {ActionKind::navigate_back, NoTarget{}, {}, true},
      {ActionKind::dismiss, FocusedTarget{}, {}, false},
      {ActionKind::scroll, FocusedTarget{}, {}, false},
      {ActionKind::scroll, FocusedTarget{}, "120", false},
      {ActionKind::wait, NoTarget{}, {}, false},
      {ActionKind::finish, NoTarget{}, {}, false},
      // No native action at all: denied by default.
      {ActionKind::key, NoTarget{}, {}, true},
      {ActionKind::scroll, FocusedTarget{}, "far", true},
  };
  for (const char* key : {"up", "Down", "left", "RIGHT", "ArrowUp", "arrowdown", "arrowleft", "arrowright",
                          "PageUp", "pagedown", "Home", "end", "Escape", "esc"})
    rows.push_back({ActionKind::key, NoTarget{}, key, false});
  for (const char* key : {"enter", "Return", "tab", "space", "a", "C", "1", "backspace", "delete", "insert",
                          "F5", "ctrl+a", "ctrl+s", "alt+left", "shift+up", "shift+tab", "ctrl+home",
                          "up+enter", "navigate_back", "page_down", "KP_Enter"})
    rows.push_back({ActionKind::key, NoTarget{}, key, true});

  auto read_goal = goal();
  read_goal.capability = GoalCapability::read;
  read_goal.approved_intent_id.reset();
  const auto s = snapshot();
  for (const auto& r : rows) {
    auto p = proposal();
    p.kind = r.kind;
    p.target = r.target;
    p.value = r.value;
    const std::string name = std::to_string(static_cast<int>(r.kind)) + " " + r.value.value_or("-");
    EXPECT_EQ(is_write_action(s, p), r.write) << name;
    const auto d = check_proposal_policy(read_goal, s, p, TraversalProgress{});
    EXPECT_EQ(d.allowed, !r.write) << name << ": " << d.reason;
    if (r.write) {
      EXPECT_EQ(d.reason, "write action is outside an approved clinical intent") << name;
    }
    // An effect or a commit boundary makes any of them a write.
    p.commit_boundary = true;
    EXPECT_TRUE(is_write_action(s, p)) << name;
  }
}

TEST(NativeActionFromProposal, KindsValuesAndTargetsTable) {
  struct Row {
    ActionKind kind;
    ActionTarget target;
    std::optional<std::string> value;
    std::string expected;  // the action as JSON, or the error
  };
  const std::vector<Row> rows = {
      {ActionKind::click, NodeTarget{"save"}, {}, R"({"type":"click","x":30.0,"y":60.0,"count":1})"},
      {ActionKind::double_click, OcrTarget{0}, {}, R"({"type":"click","x":60.0,"y":40.0,"count":2})"},
      {ActionKind::click, NodeTarget{"bare"}, {}, "target node has no actionable bounds"},
      {ActionKind::click, OcrTarget{3}, {}, "OCR target has no actionable bounds"},
      {ActionKind::click, FocusedTarget{}, {}, "action target cannot resolve to screen coordinates"},
      {ActionKind::type, FocusedTarget{}, "hi", R"({"type":"type","value":"hi","replace":false})"},
      {ActionKind::replace, NodeTarget{"save"}, "hi",
       R"({"type":"type_into","x":30.0,"y":60.0,"value":"hi","replace":true})"},
      {ActionKind::type, FocusedTarget{}, {}, "text action has no value"},
      {ActionKind::key, NoTarget{}, {}, "key action has no value"},
      {ActionKind::scroll, NoTarget{}, {}, R"({"type":"scroll","amount":-600})"},
      {ActionKind::scroll, NoTarget{}, "+120", R"({"type":"scroll","amount":120})"},
      {ActionKind::scroll, NoTarget{}, "-2147483648", R"({"type":"scroll","amount":-2147483648})"},
      {ActionKind::scroll, NoTarget{}, "120 ", "scroll amount is invalid"},
      {ActionKind::scroll, NoTarget{}, "2147483648", "scroll amount is invalid"},
      {ActionKind::scroll, NoTarget{}, "-", "scroll amount is invalid"},
      {ActionKind::wait, NoTarget{}, {}, R"({"type":"wait","milliseconds":500})"},
      {ActionKind::wait, NoTarget{}, "+250", R"({"type":"wait","milliseconds":250})"},
      {ActionKind::wait, NoTarget{}, "-5", "wait duration is invalid"},
      {ActionKind::navigate_back, NoTarget{}, {}, R"({"type":"key","value":"navigate_back"})"},
      {ActionKind::dismiss, NoTarget{}, {}, R"({"type":"key","value":"escape"})"},
      {ActionKind::confirm, NoTarget{}, {}, R"({"type":"key","value":"enter"})"},
      {ActionKind::finish, NoTarget{}, {}, R"({"type":"finish"})"},
  };
  const auto s = snapshot();
  for (const auto& r : rows) {
    auto p = proposal();
    p.kind = r.kind;
    p.target = r.target;
    p.value = r.value;
    auto a = to_native_action(s, p);
    const std::string got = a ? core::write_json(*a).value() : a.error();
    EXPECT_EQ(got, r.expected) << r.expected;
  }
}

TEST(TransitionCheck, ScreenChangeSectionAndTextRules) {
  auto before = snapshot();
  auto after = before;
  after.screenshot_hash = "hash-2";
  after.section = "orders";
  after.nodes = {UiNode{.id = "a", .role = "Saved", .name = "Order"}};
  after.ocr_blocks = {OcrBlock{.text = "Order saved"}};
  struct Row {
    ExpectedTransition expected;
    bool verified;
  };
  const std::vector<Row> rows = {
      {{"d", std::nullopt, "saved", true}, true},    // only in an OCR block
      {{"d", std::nullopt, "Saved", false}, false},  // only in a role
      {{"d", "orders", std::nullopt, false}, true},
      {{"d", "labs", std::nullopt, false}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(transition_observed(before, after, r.expected), r.verified);
  auto unchanged = after;
  unchanged.screenshot_hash = before.screenshot_hash;
  EXPECT_FALSE(transition_observed(before, unchanged, {"d", std::nullopt, "Order", true}));
  auto one_id = after;
  one_id.verified_identifier_kinds = {"mrn"};
  EXPECT_FALSE(transition_observed(before, one_id, {"d", std::nullopt, std::nullopt, false}));
}

}  // namespace
}  // namespace quorval::operator_
