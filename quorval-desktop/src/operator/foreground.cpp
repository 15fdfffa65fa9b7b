#include "operator/foreground.h"

#include <set>
#include <utility>

#include "operator/lifecycle.h"

namespace quorval::operator_ {

namespace {

struct SeenForeground {
  ForegroundContext context;
  std::vector<ObservedIdentifier> verified;
  std::string screenshot_hash;
};

// Context, identifier check, capture: the capture refuses when the window moved since the context.
std::expected<SeenForeground, std::string> look_at_foreground(
    const platform::NativeHelper& helper, const std::vector<ObservedIdentifier>& identifiers) {
  auto context = helper.native_context();
  if (!context) return std::unexpected(std::move(context.error()));
  auto verified = verify_identifiers(*context, identifiers);
  auto hash = helper.capture_native();
  if (!hash) return std::unexpected(std::move(hash.error()));
  return SeenForeground{std::move(*context), std::move(verified), std::move(*hash)};
}

}  // namespace

platform::NativeHelper operator_helper(OperatorState& state, platform::NativeHelperOptions options) {
  return platform::NativeHelper(&state.input(), std::move(options));
}

std::size_t verified_kind_count(const std::vector<ObservedIdentifier>& identifiers) {
  std::set<std::string_view> kinds;
  for (const auto& identifier : identifiers) {
    if (identifier.verified) kinds.insert(identifier.kind);
  }
  return kinds.size();
}

std::expected<ForegroundObservation, std::string> observe_foreground(
    OperatorState& state, const platform::NativeHelper& helper, std::string patient_id,
    const std::vector<ObservedIdentifier>& identifiers, std::optional<std::string> section) {
  auto guard = state.native_operation_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));

  // Every helper request runs before the job lock: a stop must never wait behind an observation.
  auto seen = look_at_foreground(helper, identifiers);
  if (!seen) return std::unexpected(std::move(seen.error()));

  IdentityContext record{std::move(patient_id),      seen->verified,     seen->context.application,
                         seen->context.window_title, std::move(section), seen->screenshot_hash};

  auto job = state.job().lock();
  if (!job) return std::unexpected(std::move(job.error()));
  if (!(*job)->manifest) return std::unexpected(std::string(kNoActiveJob));
  if ((*job)->status == OperatorStatus::emergency_stopped)
    return std::unexpected(std::string(kEmergencyStopActive));
  if (record.patient_id != (*job)->manifest->patient_id)
    return std::unexpected(std::string(kPatientMismatch));
  if (verified_kind_count(record.identifiers) < 2)
    return std::unexpected(std::string(kTwoIdentifiersRequired));
  // The job's first verified observation fixes its identifiers: a later one must see every one of
  // them again, so a caller cannot swap in identifiers that happen to be on another screen.
  if (const auto& last = (*job)->last_observation) {
    std::set<std::pair<std::string_view, std::string_view>> now;
    for (const auto& i : record.identifiers)
      if (i.verified) now.emplace(i.kind, i.value);
    for (const auto& i : last->identifiers)
      if (i.verified && !now.contains({i.kind, i.value}))
        return std::unexpected(std::string(kIdentifiersNotTheJobs));
  }
  if (!is_valid_payload_hash(record.screenshot_hash))
    return std::unexpected(std::string(kInvalidObservationHash));

  (*job)->last_observation = std::move(record);
  if ((*job)->status == OperatorStatus::leased) (*job)->status = OperatorStatus::running;
  ForegroundObservation reply{job_snapshot(**job),
                              std::move(seen->context.application),
                              std::move(seen->context.window_title),
                              std::move(seen->context.focused_role),
                              std::move(seen->screenshot_hash),
                              std::move(seen->verified)};
  return reply;
}

std::expected<UiSnapshot, std::string> capture_snapshot(OperatorState& state,
                                                        const platform::NativeHelper& helper,
                                                        std::string patient_id,
                                                        const std::vector<ObservedIdentifier>& identifiers,
                                                        std::optional<std::string> section) {
  auto guard = state.native_operation_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return build_ui_snapshot(helper, state.clock(), std::move(patient_id), identifiers, std::move(section));
}

std::expected<ForegroundCapture, std::string> capture_foreground(
    OperatorState& state, const platform::NativeHelper& helper,
    const std::vector<ObservedIdentifier>& identifiers) {
  auto guard = state.native_operation_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto seen = look_at_foreground(helper, identifiers);
  if (!seen) return std::unexpected(std::move(seen.error()));
  return ForegroundCapture{std::move(seen->context.application), std::move(seen->context.window_title),
                           std::move(seen->context.focused_role), std::move(seen->screenshot_hash),
                           std::move(seen->verified)};
}

std::expected<ForegroundText, std::string> observe_for_dispatch(OperatorState& state,
                                                                const platform::NativeHelper& helper) {
  auto guard = state.native_operation_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return observe_native(helper);
}

}  // namespace quorval::operator_
