#pragma once

// Bodies of the operator and computer commands.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/command_result.h"
#include "operator/command_records.h"
#include "operator/operator_state.h"
#include "shell/app.h"

// The command layer: each function is one command's body as the dispatcher calls it, answering the
// page's JSON or one sentence; the operator's own logic lives beside it.
namespace quorval::operator_::commands {

using operator_::ApprovedManifest;
using operator_::ModelActionProposal;
using operator_::ObservedIdentifier;
using operator_::OperatorGoal;
using operator_::OperatorState;
using operator_::ReconciliationEvidence;
using operator_::TraversalProgress;
using operator_::UiSnapshot;

template <class T>
using Task = boost::asio::awaitable<T>;
using Identifiers = std::vector<ObservedIdentifier>;

core::CommandResult operator_begin(OperatorState& state, ApprovedManifest manifest);
core::CommandResult operator_pause(OperatorState& state);
core::CommandResult operator_resume(OperatorState& state);
core::CommandResult operator_cancel(OperatorState& state);
core::CommandResult operator_complete(OperatorState& state);
// The job snapshot; the first one after a recovery that set damaged journal rows aside carries its
// notice.
core::CommandResult operator_snapshot(const shell::AppHandle& app, OperatorState& state);
core::CommandResult operator_emergency_stop(OperatorState& state);
core::CommandResult computer_cancel(OperatorState& state, std::string session_id);
// The verdict: "committed", "not_committed" or "ambiguous". Answered at once: the keystore read, the
// open and the update hold the calling thread.
core::CommandResult operator_reconcile_attempt(const shell::AppHandle& app, std::string attempt_id,
                                               ReconciliationEvidence evidence);

// The ids of every attempt uncertain after the recovery, earlier runs' included.
Task<core::CommandResult> operator_recover_attempts(shell::AppHandle app);
// Every uncertain attempt with what was sent (see `uncertain_attempts`). Blocking.
core::CommandResult operator_uncertain_attempts(const shell::AppHandle& app);
// The two write paths run wholly on one thread of the blocking pool: the helper keeps the
// observation scope per thread, and the act must use the scope its own run observed.
// The job snapshot after the intent's outcome, or the sentence.
Task<core::CommandResult> operator_execute_text_intent(shell::AppHandle app, OperatorState& state,
                                                       std::string intent_id, std::string current_patient_id,
                                                       std::string current_payload_hash,
                                                       Identifiers identifiers);
// The step record (a denied proposal is an answered step), or the sentence.
Task<core::CommandResult> operator_execute_proposal(shell::AppHandle app, OperatorState& state,
                                                    OperatorGoal goal, UiSnapshot snapshot,
                                                    ModelActionProposal proposal, TraversalProgress progress,
                                                    Identifiers identifiers, std::string job_id,
                                                    std::string bundle_id, std::string payload_hash,
                                                    std::string logical_attempt_id);
// Each observation runs the helper on the blocking pool; the job lock is taken only after it answered.
Task<core::CommandResult> operator_observe_foreground(shell::AppHandle app, OperatorState& state,
                                                      std::string patient_id, Identifiers identifiers,
                                                      std::optional<std::string> section);
Task<core::CommandResult> operator_capture_snapshot(shell::AppHandle app, OperatorState& state,
                                                    std::string patient_id, Identifiers identifiers,
                                                    std::optional<std::string> section);
Task<core::CommandResult> operator_capture_foreground(shell::AppHandle app, OperatorState& state,
                                                      Identifiers identifiers);
Task<core::CommandResult> computer_request(OperatorState& state, std::string session_id,
                                           std::string request_id, std::string operation,
                                           core::JsonValue arguments);

}  // namespace quorval::operator_::commands
