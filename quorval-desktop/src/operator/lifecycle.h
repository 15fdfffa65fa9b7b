#pragma once

// The job commands of the web interface and the operator's share of an emergency stop.
//
// Each command answers the job snapshot or one refusal phrase; a refused command leaves the job as it
// was. Pause, cancel and both emergency stops first run the stop prelude, before the lock is taken and
// whatever the command's outcome, so running input stops at once even when the command is refused or
// the lock is broken. Nothing here waits for anything but the job lock.

#include <expected>
#include <string>

#include "operator/job.h"
#include "operator/manifest.h"
#include "operator/operator_state.h"

namespace quorval::operator_ {

using JobReply = std::expected<OperatorJobSnapshot, std::string>;

// Stores the manifest and leases the job. Refusals, in this order: "operator state poisoned",
// "another operator job is already active", "operator lease has expired", "approved payload hash is
// invalid", "approved selection is empty or references an unknown intent".
// Whether the job's lease is over by the wall time the manifest names or by the monotonic time that
// was left of it at begin, whichever comes first. A job without a manifest has no lease.
bool lease_has_expired(const OperatorState& state, const OperatorJob& job);

JobReply operator_begin(OperatorState& state, ApprovedManifest manifest);
// Running becomes paused; otherwise "only a running operator can be paused".
JobReply operator_pause(OperatorState& state);
// Paused becomes running; otherwise "operator is not paused".
JobReply operator_resume(OperatorState& state);
// An active job becomes cancelled; otherwise "no active operator job".
JobReply operator_cancel(OperatorState& state);
// Running or paused becomes succeeded, partial or failed by the outcomes of the selected intents.
// Refusals: "no active operator job" (no manifest), "operator cannot complete from its current state".
JobReply operator_complete(OperatorState& state);
JobReply operator_snapshot(OperatorState& state);
// With a manifest the job becomes emergency_stopped whatever its status; without one nothing changes.
JobReply operator_emergency_stop(OperatorState& state);

// The emergency stop raised outside the operator commands (the device worker's stop, after the
// browser session): prelude, then emergency_stopped when a manifest is held. Never fails; a broken
// lock is logged.
void emergency_stop_operator(OperatorState& state);

// Advances every computer-use session's stop counter, sets input paused and advances the epoch, in
// that order.
void run_stop_prelude(OperatorState& state);

// Exactly 64 ASCII hexadecimal digits, either case.
bool is_valid_payload_hash(std::string_view hash);

}  // namespace quorval::operator_
