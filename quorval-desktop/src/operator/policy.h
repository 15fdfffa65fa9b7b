#pragma once

// The local operator policy: every model proposal is held against the approved goal, the observation
// the model was shown and the traversal so far before anything acts on it. Pure functions of their
// arguments: no state, no lock, callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json_record.h"
#include "operator/records_goal.h"
#include "operator/records_observation.h"

namespace quorval::operator_ {

inline constexpr std::string_view kPolicyAllowedReason = "action satisfies local operator policy";

struct PolicyDecision {
  bool allowed = false;
  std::string reason;
};
inline auto describe_json(std::type_identity<PolicyDecision>) {
  using D = PolicyDecision;
  return core::json_record<D>("PolicyDecision", core::required_field("allowed", &D::allowed),
                              core::required_field("reason", &D::reason));
}

PolicyDecision policy_allowed();

inline constexpr std::string_view kNoObservablePostcondition =
    "write action names no postcondition that can be observed";

// Decided by the native action the proposal would produce, deny by default: only a scroll, a wait,
// finishing and a navigation key (arrows, Page Up/Down, Home/End, Escape) read. Every other key or
// chord, every click (focus and select are clicks), all typing, and any proposal with an expected
// effect or a commit boundary, or one that makes no native action, can change the record: each one is
// a commit attempt of its intent.
bool is_write_action(const UiSnapshot& snapshot, const ModelActionProposal& proposal);

// A key name the helper presses without modifiers that changes nothing but what is shown.
bool is_navigation_key(std::string_view key);

// A changed screen, or a text that must appear. The expected section does not count: the snapshot's
// section is the one its caller names, never read from the screen.
bool names_observable_postcondition(const ExpectedTransition& transition);

PolicyDecision check_proposal_policy(const OperatorGoal& goal, const UiSnapshot& snapshot,
                                     const ModelActionProposal& proposal, const TraversalProgress& progress);

// Nothing when the target is acceptable, else the reason.
std::optional<std::string> check_action_target(const UiSnapshot& snapshot,
                                               const ModelActionProposal& proposal);

// Whether `value` is exactly what the approved effect allows to be typed: the effect itself when it is
// a string, its "text" member when it has one, otherwise (a keyed effect) the value under the key of
// `field`, the node typed into (none: a focused or unnamed field, which a keyed effect never allows).
// No other leaf of the effect counts: a dose or a name inside it is not the approved text.
bool value_matches_effect(const OperatorGoal& goal, const std::optional<std::string>& value,
                          const UiNode* field = nullptr);

// The one visible node with this id, or nullptr when there is none or more than one. The policy
// accepts a node target only through it, and the act aims at the same node.
const UiNode* unique_visible_node(const UiSnapshot& snapshot, std::string_view node_id);

}  // namespace quorval::operator_
