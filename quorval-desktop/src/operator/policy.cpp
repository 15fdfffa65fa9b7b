#include "operator/policy.h"

#include <algorithm>
#include <array>

#include "core/json_writer.h"
#include "operator/act_verify.h"
#include "operator/perception.h"

namespace quorval::operator_ {
namespace {

constexpr float kMinConfidence = 0.8f;
constexpr float kMinOcrConfidence = 0.7f;

PolicyDecision deny(std::string_view reason) {
  return PolicyDecision{false, std::string(reason)};
}

bool effects_equal(const std::optional<core::JsonValue>& a, const std::optional<core::JsonValue>& b) {
  if (!a || !b) return !a && !b;
  return core::json_equal(*a, *b);
}

// A scalar approved for a field, in the form it is typed: a string as it is, a number as the JSON
// writer prints it, a boolean as "true" or "false". Containers and null are never typed whole.
bool scalar_matches(const core::JsonValue& v, std::string_view value) {
  if (v.is_string()) return v.as_string() == value;
  if (v.is_bool()) return (v.as_bool() ? "true" : "false") == value;
  if (v.is_number()) {
    auto text = core::write_json(v);
    return text && *text == value;
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The keys a write may press, deny by default: any other key the display knows may put a character
// into the field ("period", "U00FC", "KP_Add"), remove some ("BackSpace"), or paste, cut, undo or redo
// what nobody approved, and text typed one key at a time would escape the exact-text rule of `type`.
bool named_non_text_key(std::string_view lower) {
  static constexpr std::array<std::string_view, 23> kKeys = {
      "return", "enter",    "kp_enter", "escape", "esc",       "tab",       "up",        "down",
      "left",   "right",    "arrowup",  "arrowdown", "arrowleft", "arrowright", "home",     "end",
      "pageup", "pagedown", "page_up",  "page_down", "prior",    "next",      "navigate_back"};
  if (std::find(kKeys.begin(), kKeys.end(), lower) != kKeys.end()) return true;
  // F1 … F24.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 24;
  }
  return false;
}

bool key_types_text(std::string_view key) {
  std::string lower = ascii_lower(key);
  bool command = false;  // a Ctrl, Alt or Meta chord: a shortcut, not a character
  for (;;) {
    const auto plus = lower.find('+');
    if (plus == std::string::npos || plus + 1 == lower.size()) break;
    const std::string modifier = lower.substr(0, plus);
    if (modifier == "ctrl" || modifier == "control" || modifier == "alt" || modifier == "meta" ||
        modifier == "super" || modifier == "cmd")
      command = true;
    else if (modifier != "shift")
      return true;  // not a modifier: two keys at once, refused
    lower.erase(0, plus + 1);
  }
  if (named_non_text_key(lower)) return false;
  if (!command) return true;
  // A shortcut on a letter or a digit, but never paste, cut, undo or redo.
  if (lower.size() != 1 || !((lower[0] >= 'a' && lower[0] <= 'z') || (lower[0] >= '0' && lower[0] <= '9')))
    return true;
  return lower == "v" || lower == "x" || lower == "z" || lower == "y";
}

bool reads_only(const NativeAction& action) {
  if (std::holds_alternative<ScrollAction>(action) || std::holds_alternative<WaitAction>(action) ||
      std::holds_alternative<FinishAction>(action))
    return true;
  if (const auto* key = std::get_if<KeyAction>(&action)) return is_navigation_key(key->value);
  return false;
}

}  // namespace

bool is_navigation_key(std::string_view key) {
  static constexpr std::array<std::string_view, 14> kKeys = {
      "up",   "down", "left",   "right",    "arrowup", "arrowdown", "arrowleft",
      "arrowright", "pageup", "pagedown", "home", "end", "escape", "esc"};
  const std::string lower = ascii_lower(key);
  return std::find(kKeys.begin(), kKeys.end(), lower) != kKeys.end();
}

PolicyDecision policy_allowed() {
  return PolicyDecision{true, std::string(kPolicyAllowedReason)};
}

bool names_observable_postcondition(const ExpectedTransition& e) {
  return e.must_change_screen || (e.expected_text && !e.expected_text->empty());
}

bool is_write_action(const UiSnapshot& snapshot, const ModelActionProposal& p) {
  if (p.expected_clinical_effect || p.commit_boundary) return true;
  auto action = to_native_action(snapshot, p);
  return !action || !reads_only(*action);
}

const UiNode* unique_visible_node(const UiSnapshot& snapshot, std::string_view node_id) {
  const UiNode* found = nullptr;
  for (const auto& n : snapshot.nodes) {
    if (!n.visible || n.id != node_id) continue;
    if (found) return nullptr;
    found = &n;
  }
  return found;
}

std::optional<std::string> check_action_target(const UiSnapshot& snapshot, const ModelActionProposal& p) {
  const auto& t = p.target;
  if (const auto* node = std::get_if<NodeTarget>(&t)) {
    const UiNode* n = unique_visible_node(snapshot, node->node_id);
    if (!n) return "model target is absent or ambiguous";
    if (!n->enabled) return "model target is disabled";
    return std::nullopt;
  }
  if (const auto* ocr = std::get_if<OcrTarget>(&t)) {
    if (ocr->block_index >= snapshot.ocr_blocks.size()) return "OCR target does not exist";
    const auto& b = snapshot.ocr_blocks[ocr->block_index];
    if (b.screenshot_hash != snapshot.screenshot_hash || b.confidence < kMinOcrConfidence)
      return "OCR target is stale or uncertain";
    return std::nullopt;
  }
  if (const auto* c = std::get_if<CoordinatesTarget>(&t)) {
    if (c->screenshot_hash != snapshot.screenshot_hash)
      return "coordinate target is bound to a stale screenshot";
    return std::nullopt;
  }
  if (std::holds_alternative<FocusedTarget>(t)) return std::nullopt;
  switch (p.kind) {
    case ActionKind::key:
    case ActionKind::navigate_back:
    case ActionKind::wait:
    case ActionKind::finish:
      return std::nullopt;
    default:
      return "action requires an explicit target";
  }
}

bool value_matches_effect(const OperatorGoal& goal, const std::optional<std::string>& value,
                          const UiNode* field) {
  if (!value || !goal.approved_effect) return false;
  const auto& effect = *goal.approved_effect;
  // The approved text itself: a plain string effect, or the "text" of an object effect.
  if (effect.is_string()) return effect.as_string() == *value;
  if (!effect.is_object()) return false;
  if (const auto* text = effect.find("text")) return text->is_string() && text->as_string() == *value;
  // A keyed effect approves one value per field: only the value under the key of the field typed
  // into, named by its node id or its accessible name.
  if (!field) return false;
  const core::JsonValue* approved = effect.find(field->id);
  if (!approved && field->name) approved = effect.find(*field->name);
  return approved && scalar_matches(*approved, *value);
}

PolicyDecision check_proposal_policy(const OperatorGoal& goal, const UiSnapshot& snapshot,
                                     const ModelActionProposal& p, const TraversalProgress& progress) {
  if (snapshot.patient_id != goal.patient_id ||
      distinct_identifier_kinds(snapshot.verified_identifier_kinds) < 2)
    return deny("patient identity is not verified with two identifiers");
  if (p.snapshot_id != snapshot.snapshot_id || p.screenshot_hash != snapshot.screenshot_hash)
    return deny("model proposal targets a stale observation");
  if (p.confidence < kMinConfidence) return deny("model action confidence is below policy threshold");
  if (progress.steps_taken >= goal.max_steps) return deny("operator step limit reached");
  if (progress.repeated_snapshots > goal.max_repeated_snapshots)
    return deny("operator repeated-screen limit reached");
  if (auto reason = check_action_target(snapshot, p)) return deny(*reason);
  if (p.kind == ActionKind::finish) {
    for (const auto& s : goal.required_sections)
      if (std::find(progress.covered_sections.begin(), progress.covered_sections.end(), s) ==
          progress.covered_sections.end())
        return deny("model cannot finish before required chart coverage");
  }
  if (is_write_action(snapshot, p)) {
    if (goal.capability != GoalCapability::write || !goal.approved_intent_id)
      return deny("write action is outside an approved clinical intent");
    if (!effects_equal(p.expected_clinical_effect, goal.approved_effect))
      return deny("proposed clinical effect differs from approved effect");
    if (p.kind == ActionKind::type || p.kind == ActionKind::replace) {
      const auto* node = std::get_if<NodeTarget>(&p.target);
      const UiNode* field = node ? unique_visible_node(snapshot, node->node_id) : nullptr;
      if (!value_matches_effect(goal, p.value, field))
        return deny("typed value differs from the exact approved effect");
    }
    if (p.kind == ActionKind::key && p.value && key_types_text(*p.value))
      return deny("typed value differs from the exact approved effect");
    // Without one, a write that did nothing would verify and be kept as done.
    if (!names_observable_postcondition(p.expected_transition)) return deny(kNoObservablePostcondition);
  }
  return policy_allowed();
}

}  // namespace quorval::operator_
