#pragma once

// The operator's job state: one lock around the current job (none when registered). A holder that
// fails leaves the lock broken, and every operator command then answers "operator state poisoned".

#include <optional>
#include <string_view>

#include "core/sync.h"

namespace quorval::operator_ {

// The operator job: status, approved manifest, last observation, intent outcomes.
struct OperatorJob {};

struct OperatorState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::operator::commands::OperatorState";

  core::PoisonLock<std::optional<OperatorJob>> job{"operator state poisoned"};
};

}  // namespace quorval::operator_
