#pragma once

// The records of one model step, arguments of `operator_execute_proposal`: the traversal's goal
// (`OperatorGoal`), the model's proposed action (`ModelActionProposal` with its `ActionKind`,
// `ActionTarget` and `ExpectedTransition`) and the progress so far (`TraversalProgress`). Goal and
// progress are only read; the proposal and its transition are also written, as the JSON text the
// operator journal keeps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"

namespace quorval::operator_ {

enum class GoalCapability : std::uint8_t { read, write };
inline auto describe_json(std::type_identity<GoalCapability>) {
  return core::json_enum<GoalCapability>("GoalCapability", "read", "write");
}

enum class ActionKind : std::uint8_t {
  click,
  double_click,
  focus,
  type,
  replace,
  key,
  select,
  scroll,
  navigate_back,
  wait,
  dismiss,
  confirm,
  finish,
};
inline auto describe_json(std::type_identity<ActionKind>) {
  return core::json_enum<ActionKind>("ActionKind", "click", "double_click", "focus", "type", "replace", "key",
                                     "select", "scroll", "navigate_back", "wait", "dismiss", "confirm",
                                     "finish");
}

// Where an action lands. Each variant is a record; the union is tagged by "type".
struct NodeTarget {
  std::string node_id;  // a `UiNode` of the snapshot
};
struct OcrTarget {
  std::uint64_t block_index = 0;  // into the snapshot's `ocr_blocks`, from 0
};
struct CoordinatesTarget {
  double x = 0;
  double y = 0;
  std::string screenshot_hash;
};
struct FocusedTarget {};
struct NoTarget {};

struct ActionTarget : std::variant<NodeTarget, OcrTarget, CoordinatesTarget, FocusedTarget, NoTarget> {
  using variant::variant;
};

inline auto describe_json(std::type_identity<NodeTarget>) {
  return core::json_record<NodeTarget>("ActionTarget::Node",
                                       core::required_field("node_id", &NodeTarget::node_id));
}
inline auto describe_json(std::type_identity<OcrTarget>) {
  return core::json_record<OcrTarget>("ActionTarget::Ocr",
                                      core::required_field("block_index", &OcrTarget::block_index));
}
inline auto describe_json(std::type_identity<CoordinatesTarget>) {
  using C = CoordinatesTarget;
  return core::json_record<C>("ActionTarget::Coordinates", core::required_field("x", &C::x),
                              core::required_field("y", &C::y),
                              core::required_field("screenshot_hash", &C::screenshot_hash));
}
inline auto describe_json(std::type_identity<FocusedTarget>) {
  return core::json_record<FocusedTarget>("ActionTarget::Focused");
}
inline auto describe_json(std::type_identity<NoTarget>) {
  return core::json_record<NoTarget>("ActionTarget::None");
}
inline auto describe_json(std::type_identity<ActionTarget>) {
  return core::json_union<ActionTarget>(
      "ActionTarget", "type", core::json_tag<NodeTarget>("node"), core::json_tag<OcrTarget>("ocr"),
      core::json_tag<CoordinatesTarget>("coordinates"), core::json_tag<FocusedTarget>("focused"),
      core::json_tag<NoTarget>("none"));
}

// The target in positional form refuses surplus elements with its own count ("1 element in sequence"),
// which the union engine does not give; everything else is the engine's.
std::expected<ActionTarget, core::JsonError> read_action_target(const core::JsonValue& value);

}  // namespace quorval::operator_

namespace quorval::core {
template <>
struct JsonCodec<operator_::ActionTarget> {
  static std::expected<operator_::ActionTarget, JsonError> read(const JsonValue& v) {
    return operator_::read_action_target(v);
  }
  static void write(JsonWriter& w, const operator_::ActionTarget& t) {
    json_description<operator_::ActionTarget>().write(w, t);
  }
};
}  // namespace quorval::core

namespace quorval::operator_ {

// What the screen should show after the action.
struct ExpectedTransition {
  std::string description;
  std::optional<std::string> expected_section;
  std::optional<std::string> expected_text;
  bool must_change_screen = false;
};
inline auto describe_json(std::type_identity<ExpectedTransition>) {
  using T = ExpectedTransition;
  return core::json_record<T>("ExpectedTransition", core::required_field("description", &T::description),
                              core::defaulted_field("expected_section", &T::expected_section),
                              core::defaulted_field("expected_text", &T::expected_text),
                              core::defaulted_field("must_change_screen", &T::must_change_screen, false));
}

struct ModelActionProposal {
  std::string action_id;
  std::string snapshot_id;  // of the `UiSnapshot` the model looked at
  std::string screenshot_hash;
  ActionKind kind = ActionKind::click;
  ActionTarget target;
  std::optional<std::string> value;  // text to type, key, scroll amount or wait, by kind
  std::string target_evidence;
  std::string rationale;
  ExpectedTransition expected_transition;
  std::optional<core::JsonValue> expected_clinical_effect;  // held against the approved effect
  float confidence = 0;
  bool commit_boundary = false;  // the step that commits a write; journalled at most once
};
inline auto describe_json(std::type_identity<ModelActionProposal>) {
  using P = ModelActionProposal;
  return core::json_record<P>(
      "ModelActionProposal", core::required_field("action_id", &P::action_id),
      core::required_field("snapshot_id", &P::snapshot_id),
      core::required_field("screenshot_hash", &P::screenshot_hash), core::required_field("kind", &P::kind),
      core::required_field("target", &P::target), core::defaulted_field("value", &P::value),
      core::required_field("target_evidence", &P::target_evidence),
      core::required_field("rationale", &P::rationale),
      core::required_field("expected_transition", &P::expected_transition),
      core::defaulted_field("expected_clinical_effect", &P::expected_clinical_effect),
      core::required_field("confidence", &P::confidence),
      core::defaulted_field("commit_boundary", &P::commit_boundary, false));
}

struct OperatorGoal {
  std::string goal_id;
  std::string patient_id;
  std::string description;
  GoalCapability capability = GoalCapability::read;
  std::uint32_t max_steps = 0;
  std::uint32_t max_repeated_snapshots = 0;
  std::vector<std::string> required_sections;
  std::optional<std::string> approved_intent_id;
  std::optional<core::JsonValue> approved_effect;
};
inline auto describe_json(std::type_identity<OperatorGoal>) {
  using G = OperatorGoal;
  return core::json_record<G>("OperatorGoal", core::required_field("goal_id", &G::goal_id),
                              core::required_field("patient_id", &G::patient_id),
                              core::required_field("description", &G::description),
                              core::required_field("capability", &G::capability),
                              core::required_field("max_steps", &G::max_steps),
                              core::required_field("max_repeated_snapshots", &G::max_repeated_snapshots),
                              core::defaulted_field("required_sections", &G::required_sections),
                              core::defaulted_field("approved_intent_id", &G::approved_intent_id),
                              core::defaulted_field("approved_effect", &G::approved_effect));
}

struct TraversalProgress {
  std::uint32_t steps_taken = 0;
  std::uint32_t repeated_snapshots = 0;  // steps in a row that ended on an unchanged screen
  std::vector<std::string> covered_sections;
};
inline auto describe_json(std::type_identity<TraversalProgress>) {
  using T = TraversalProgress;
  return core::json_record<T>("TraversalProgress", core::required_field("steps_taken", &T::steps_taken),
                              core::required_field("repeated_snapshots", &T::repeated_snapshots),
                              core::defaulted_field("covered_sections", &T::covered_sections));
}

}  // namespace quorval::operator_
