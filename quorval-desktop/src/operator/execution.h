#pragma once

// The two write paths of the operator: one model proposal (`execute_model_proposal`) and one approved
// text intent (`execute_text_intent`). Both run wholly on the calling thread and block it for the
// helper requests: observation, checks, journal writes and the act stay on one thread, which the
// helper's per-thread observation scope requires.
//
// Order of locks: the native operation guard (taken first, without waiting, held for the whole run),
// then briefly the OperatorState lock, then the journal's connection. No helper request runs under
// the OperatorState lock, so pause, cancel and stop never wait on one.
//
// Each write into the clinical record is journalled as a commit-boundary attempt of its bundle and
// intent before it is sent, so it happens at most once, also across restarts.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"
#include "operator/act_verify.h"
#include "operator/job.h"
#include "operator/journal.h"
#include "operator/operator_state.h"
#include "operator/platform/helper.h"

namespace quorval::operator_ {

inline constexpr std::string_view kForegroundChanged =
    "foreground changed after model observation; a new proposal is required";
inline constexpr std::string_view kIdentifiersGone = "two patient identifiers are no longer visible";
inline constexpr std::string_view kForeignJobOrBundle =
    "the proposal names a job or bundle other than the approved one";
inline constexpr std::string_view kNoVerifiedObservation = "no verified foreground observation is available";
inline constexpr std::string_view kIdentifiersDiffer =
    "patient identifiers do not match the last verified observation";
inline constexpr std::string_view kIntentAlreadyAttempted =
    "intent was already attempted and cannot be retried without reconciliation";
inline constexpr std::string_view kTextNotVerified = "focused accessible value did not verify inserted text";

// What the executions use of the program; all outlive the call.
struct OperatorServices {
  const platform::NativeHelper& helper;
  const JournalEnvironment& journal;
  const JournalRecoveryState& recovery;
  // The pause before a text intent's field is read back.
  std::chrono::milliseconds read_back_delay{300};
};

// Compact JSON in declared order, or the writer's error text.
std::expected<std::string, std::string> proposal_json(const ModelActionProposal& proposal);
std::expected<std::string, std::string> expected_transition_json(const ExpectedTransition& transition);
core::JsonValue observed_postcondition(std::string_view description);
core::JsonValue failure_evidence(std::string_view reason);

// The step record (a denied proposal is an answered step, not an error), or the sentence.
std::expected<StepRecord, std::string> execute_model_proposal(
    const OperatorServices& services, OperatorState& state, OperatorGoal goal, UiSnapshot snapshot,
    ModelActionProposal proposal, TraversalProgress progress, std::vector<ObservedIdentifier> identifiers,
    std::string job_id, std::string bundle_id, std::string payload_hash, std::string attempt_id);

// The job snapshot after the intent's outcome was recorded, or the sentence.
std::expected<OperatorJobSnapshot, std::string> execute_text_intent(
    const OperatorServices& services, OperatorState& state, std::string intent_id,
    std::string current_patient_id, std::string current_payload_hash,
    std::vector<ObservedIdentifier> identifiers);

// How a typed text shows in the field read back after the write. Values are compared after
// normalising line endings (CR LF and CR become LF) and trailing white space (at each line's end and
// at the end of the value) only; lengths and positions count characters of the normalised text.
struct TypedTextCheck {
  // The whole approved text is in the field once more than it was before the write.
  bool committed = false;
  // Characters the field holds after the write; absent when it has no readable value.
  std::optional<std::size_t> seen_chars;
  // Characters the field should hold: its value before the write followed by the text.
  std::size_t expected_chars = 0;
  // The first character at which the field differs from that expectation; absent when it does not.
  std::optional<std::size_t> first_difference;
};
TypedTextCheck check_typed_text(const std::optional<std::string>& before,
                                const std::optional<std::string>& after, std::string_view text);

// The attempt id under which a text intent's write is journalled: one per bundle and intent.
std::string text_intent_attempt_id(std::string_view bundle_id, std::string_view intent_id);

}  // namespace quorval::operator_
