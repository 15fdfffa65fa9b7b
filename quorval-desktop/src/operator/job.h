#pragma once

// The operator's one job: its record (`OperatorJob`, kept under the `OperatorState` lock), its status,
// the recorded outcome of each intent and the snapshot that every job command answers with.
//
// The bookkeeping operations here take the record itself; their callers hold the lock. Each one either
// succeeds or leaves the record exactly as it was.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "operator/manifest.h"
#include "operator/records_observation.h"

namespace quorval::operator_ {

inline constexpr std::string_view kNoActiveJob = "no active operator job";

enum class OperatorStatus : std::uint8_t {
  idle,
  leased,
  running,
  paused,
  succeeded,
  partial,
  failed,
  cancelled,
  emergency_stopped,
};
inline auto describe_json(std::type_identity<OperatorStatus>) {
  return core::json_enum<OperatorStatus>("OperatorStatus", "idle", "leased", "running", "paused", "succeeded",
                                         "partial", "failed", "cancelled", "emergency_stopped");
}

// Leased, running, paused and emergency_stopped: a job that `operator_begin` must not replace.
constexpr bool is_active(OperatorStatus s) {
  return s == OperatorStatus::leased || s == OperatorStatus::running || s == OperatorStatus::paused ||
         s == OperatorStatus::emergency_stopped;
}

enum class OutcomeStatus : std::uint8_t { succeeded, failed, not_attempted };
inline auto describe_json(std::type_identity<OutcomeStatus>) {
  return core::json_enum<OutcomeStatus>("OutcomeStatus", "succeeded", "failed", "not_attempted");
}

// The recorded result of one intent.
struct IntentOutcome {
  OutcomeStatus status = OutcomeStatus::not_attempted;
  std::vector<std::string> resulting_ehr_ids;
  std::vector<core::JsonValue> observed_postconditions;
  std::optional<std::string> before_hash;
  std::optional<std::string> after_hash;
  std::vector<std::string> screenshot_hashes;
  core::JsonValue failure;  // an object with a `reason`, or null
};
inline auto describe_json(std::type_identity<IntentOutcome>) {
  using O = IntentOutcome;
  return core::json_record<O>("IntentOutcome", core::required_field("status", &O::status),
                              core::required_field("resulting_ehr_ids", &O::resulting_ehr_ids),
                              core::required_field("observed_postconditions", &O::observed_postconditions),
                              core::optional_field("before_hash", &O::before_hash),
                              core::optional_field("after_hash", &O::after_hash),
                              core::required_field("screenshot_hashes", &O::screenshot_hashes),
                              core::required_field("failure", &O::failure));
}

// The reply of the job commands. The lease token, the selection and the intents never appear in it.
struct OperatorJobSnapshot {
  OperatorStatus status = OperatorStatus::idle;
  std::optional<std::string> job_id;
  std::optional<std::string> bundle_id;
  std::optional<std::string> patient_id;
  std::optional<std::string> payload_hash;
  std::vector<std::string> completed_intent_ids;  // in the order of `outcomes`
  std::map<std::string, IntentOutcome> outcomes;
  std::optional<IdentityContext> last_observation;
  // One sentence when the answer's outcome was recorded but something around it failed (the
  // journal could not keep it); absent otherwise.
  std::optional<std::string> notice;
};
inline auto describe_json(std::type_identity<OperatorJobSnapshot>) {
  using S = OperatorJobSnapshot;
  return core::json_record<S>("OperatorJobSnapshot", core::required_field("status", &S::status),
                              core::optional_field("job_id", &S::job_id),
                              core::optional_field("bundle_id", &S::bundle_id),
                              core::optional_field("patient_id", &S::patient_id),
                              core::optional_field("payload_hash", &S::payload_hash),
                              core::required_field("completed_intent_ids", &S::completed_intent_ids),
                              core::required_field("outcomes", &S::outcomes),
                              core::optional_field("last_observation", &S::last_observation),
                              core::optional_field("notice", &S::notice));
}

// The job record. Lives for the whole run and is never written to disk; a restart begins idle. The
// manifest, once stored, stays until the next `operator_begin` replaces it, so a finished job still
// shows in snapshots.
struct OperatorJob {
  std::optional<ApprovedManifest> manifest;  // absent: there is no job
  std::optional<IdentityContext> last_observation;
  // The manifest's lease end on the monotonic clock, fixed at begin: a wall clock set back must not
  // extend an approved job.
  std::optional<core::MonoTime> lease_deadline;
  std::set<std::string> commit_attempts;          // at most one commit attempt per intent
  std::map<std::string, IntentOutcome> outcomes;  // at most one outcome per intent
  OperatorStatus status = OperatorStatus::idle;
};

OperatorJobSnapshot job_snapshot(const OperatorJob& job);

// Admits one commit attempt for `intent_id`: it must be selected, and it may be attempted only once (a
// second attempt needs reconciliation). Errors: "no active operator job", "intent already has a commit
// attempt and requires reconciliation", "commit references an unselected intent".
std::expected<void, std::string> check_commit_attempt(OperatorJob& job, std::string_view intent_id);

// Stores the outcome of an authorised intent and answers the snapshot after storing. A succeeded
// outcome must carry postcondition and screenshot evidence and an observable change.
std::expected<OperatorJobSnapshot, std::string> record_intent_outcome(OperatorJob& job, std::string intent_id,
                                                                      IntentOutcome outcome);

// The status `operator_complete` gives: over the selected intents in order (no outcome counting as
// not_attempted), all succeeded gives succeeded (so does an empty selection), else all failed gives
// failed, else partial.
OperatorStatus completion_status(const OperatorJob& job);

}  // namespace quorval::operator_
