#pragma once

// One model step once it has been journalled: the policy once more, the native action built from the
// proposal, the act, a fresh observation and the check of the expected transition. The result is a
// step record, never an error. Runs wholly on the calling thread and blocks it; the act uses the
// observation scope the caller's last observation left on this thread.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/json_record.h"
#include "operator/native_action.h"
#include "operator/platform/helper.h"
#include "operator/policy.h"
#include "operator/records_goal.h"
#include "operator/records_observation.h"

namespace quorval::operator_ {

inline constexpr std::string_view kPolicyBlocked = "local policy blocked model action";
inline constexpr std::string_view kPostconditionMissing = "expected postcondition was not observed";

struct StepRecord {
  PolicyDecision decision;
  std::optional<NativeAction> action;
  std::string before_hash;
  std::optional<UiSnapshot> after_snapshot;
  bool transition_verified = false;
  std::optional<std::string> failure;
};
inline auto describe_json(std::type_identity<StepRecord>) {
  using S = StepRecord;
  return core::json_record<S>("StepRecord", core::required_field("decision", &S::decision),
                              core::optional_field("action", &S::action),
                              core::required_field("before_hash", &S::before_hash),
                              core::optional_field("after_snapshot", &S::after_snapshot),
                              core::required_field("transition_verified", &S::transition_verified),
                              core::optional_field("failure", &S::failure));
}

// What `build_ui_snapshot` is given, the same before and after the act.
struct ObservationParams {
  std::string patient_id;
  std::vector<ObservedIdentifier> identifiers;
  std::optional<std::string> section;
};

struct ScreenPoint {
  double x = 0;
  double y = 0;
};

// A node target aims at the one visible node the policy accepted, never at a hidden namesake.
std::expected<ScreenPoint, std::string> resolve_target_point(const ModelActionProposal& proposal,
                                                             const UiSnapshot& snapshot);
std::expected<NativeAction, std::string> to_native_action(const UiSnapshot& snapshot,
                                                          const ModelActionProposal& proposal);
// Whether the after snapshot shows the expected transition.
bool transition_observed(const UiSnapshot& before, const UiSnapshot& after,
                         const ExpectedTransition& expected);

StepRecord run_and_verify_action(const platform::NativeHelper& helper, const core::Clock& clock,
                                 const ObservationParams& params, const OperatorGoal& goal,
                                 const UiSnapshot& snapshot, const ModelActionProposal& proposal,
                                 const TraversalProgress& progress);

}  // namespace quorval::operator_
