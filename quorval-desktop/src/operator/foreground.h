#pragma once

// Looking at the foreground application through the native helper: the observation that checks it
// against the approved job (and moves a leased job to running), the full snapshot on which proposals
// are based, a quick identity of the foreground, and the guarded plain-text observation of the device
// worker's screen read.
//
// Every operation here takes the operator's native operation guard first (refused at once when it is
// busy) and holds it for the whole operation; all helper requests run before the job lock is taken,
// so the lock is never held across a request and a pause or stop can complete meanwhile. The helper
// requests block the calling thread.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_record.h"
#include "operator/job.h"
#include "operator/operator_state.h"
#include "operator/perception.h"
#include "operator/platform/helper.h"
#include "operator/records_observation.h"

namespace quorval::operator_ {

inline constexpr std::string_view kEmergencyStopActive = "operator emergency stop is active";
inline constexpr std::string_view kPatientMismatch = "observed patient does not match approved patient";
inline constexpr std::string_view kTwoIdentifiersRequired = "two verified patient identifiers are required";
inline constexpr std::string_view kIdentifiersNotTheJobs =
    "patient identifiers differ from those first verified for this job";
inline constexpr std::string_view kInvalidObservationHash = "observation screenshot hash is invalid";

// Reply of `operator_capture_foreground`. Written only.
struct ForegroundCapture {
  std::string application;
  std::optional<std::string> window_title;
  std::optional<std::string> focused_role;
  std::string screenshot_hash;
  std::vector<ObservedIdentifier> verified_identifiers;  // one per requested identifier, in order
};
inline auto describe_json(std::type_identity<ForegroundCapture>) {
  using C = ForegroundCapture;
  return core::json_record<C>("ForegroundCapture", core::required_field("application", &C::application),
                              core::optional_field("window_title", &C::window_title),
                              core::optional_field("focused_role", &C::focused_role),
                              core::required_field("screenshot_hash", &C::screenshot_hash),
                              core::required_field("verified_identifiers", &C::verified_identifiers));
}

// Reply of `operator_observe_foreground`: the job after the update, then what was seen. Written only.
struct ForegroundObservation {
  OperatorJobSnapshot snapshot;
  std::string application;
  std::optional<std::string> window_title;
  std::optional<std::string> focused_role;
  std::string screenshot_hash;
  std::vector<ObservedIdentifier> verified_identifiers;
};
inline auto describe_json(std::type_identity<ForegroundObservation>) {
  using O = ForegroundObservation;
  return core::json_record<O>("ForegroundObservation", core::required_field("snapshot", &O::snapshot),
                              core::required_field("application", &O::application),
                              core::optional_field("window_title", &O::window_title),
                              core::optional_field("focused_role", &O::focused_role),
                              core::required_field("screenshot_hash", &O::screenshot_hash),
                              core::required_field("verified_identifiers", &O::verified_identifiers));
}

// The helper as the operator reaches it: watching the state's input pause and stop epoch.
platform::NativeHelper operator_helper(OperatorState& state, platform::NativeHelperOptions options = {});

// `operator_observe_foreground`: context, identifier check and capture, then under the job lock the
// checks (no job, emergency stop, other patient, fewer than two verified identifier kinds, a hash that
// is not 64 hexadecimal digits); an accepted observation becomes the job's `last_observation` and a
// leased job becomes running. A refusal leaves the job as it was.
std::expected<ForegroundObservation, std::string> observe_foreground(
    OperatorState& state, const platform::NativeHelper& helper, std::string patient_id,
    const std::vector<ObservedIdentifier>& identifiers, std::optional<std::string> section);

// `operator_capture_snapshot`: the snapshot of one observation; the job is not read.
std::expected<UiSnapshot, std::string> capture_snapshot(OperatorState& state,
                                                        const platform::NativeHelper& helper,
                                                        std::string patient_id,
                                                        const std::vector<ObservedIdentifier>& identifiers,
                                                        std::optional<std::string> section);

// `operator_capture_foreground`: context, identifier check and capture; the job is not read.
std::expected<ForegroundCapture, std::string> capture_foreground(
    OperatorState& state, const platform::NativeHelper& helper,
    const std::vector<ObservedIdentifier>& identifiers);

// The device worker's screen read: `observe_native` under the guard. Blocks; run it on the blocking
// pool.
std::expected<ForegroundText, std::string> observe_for_dispatch(OperatorState& state,
                                                                const platform::NativeHelper& helper);

// The distinct kinds among the verified identifiers.
std::size_t verified_kind_count(const std::vector<ObservedIdentifier>& identifiers);

}  // namespace quorval::operator_
