#include "operator/execution.h"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "core/json_record.h"
#include "operator/foreground.h"
#include "operator/lifecycle.h"
#include "operator/perception.h"
#include "operator/policy.h"

namespace quorval::operator_ {
namespace {

template <class T>
std::expected<std::string, std::string> record_text(const T& record) {
  auto text = core::write_json(record);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

core::JsonValue reason_object(std::optional<std::string_view> commit_state, std::string_view reason) {
  auto o = core::JsonValue::object();
  if (commit_state) o.set("commit_state", core::JsonValue(*commit_state));
  o.set("reason", core::JsonValue(reason));
  return o;
}

core::JsonValue optional_text_value(const std::optional<std::string>& s) {
  return s ? core::JsonValue(*s) : core::JsonValue();
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Line endings as LF, no white space at the end of a line or of the whole value.
std::string normalise_field_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto trim_line_end = [&out] {
    while (!out.empty() &&
           (out.back() == ' ' || out.back() == '\t' || out.back() == '\f' || out.back() == '\v'))
      out.pop_back();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      trim_line_end();
      out.push_back('\n');
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' ||
                          out.back() == '\f' || out.back() == '\v'))
    out.pop_back();
  return out;
}

// How often `needle` (not empty) occurs in `hay`, overlaps included.
std::size_t occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

using IdentifierPairs = std::set<std::pair<std::string, std::string>>;

IdentifierPairs verified_pairs(const std::vector<ObservedIdentifier>& identifiers) {
  IdentifierPairs pairs;
  for (const auto& i : identifiers)
    if (i.verified) pairs.emplace(i.kind, i.value);
  return pairs;
}

// What a write proposal acts under, taken from the job the operator holds: the approved manifest's
// ids, and the identifiers its last verified observation of the foreground saw.
struct ApprovedScope {
  std::string job_id;
  std::string bundle_id;
  std::vector<ObservedIdentifier> identifiers;
  // The effect the user approved for the goal's intent: the only text a write may type.
  std::optional<core::JsonValue> approved_effect;
};

std::expected<ApprovedScope, std::string> check_write_job(OperatorState& state, const OperatorGoal& goal,
                                                          std::string_view payload_hash,
                                                          std::string_view job_id, std::string_view bundle_id,
                                                          const std::vector<ObservedIdentifier>& identifiers) {
  auto job = state.job().lock();
  if (!job) return std::unexpected(job.error());
  const auto& j = **job;
  if (!j.manifest) return std::unexpected(std::string("no active operator job"));
  if (j.status != OperatorStatus::running) return std::unexpected(std::string("operator is not running"));
  const auto& m = *j.manifest;
  if (lease_has_expired(state, j))
    return std::unexpected(std::string("operator lease has expired"));
  if (goal.patient_id != m.patient_id || payload_hash != m.payload_hash)
    return std::unexpected(std::string("operator goal does not match approved patient and payload"));
  if (goal.approved_intent_id && std::find(m.selected_intent_ids.begin(), m.selected_intent_ids.end(),
                                           *goal.approved_intent_id) == m.selected_intent_ids.end())
    return std::unexpected(std::string("operator goal references an unselected intent"));
  // The journal's one-commit-per-intent rule is keyed by these ids: a caller's own would escape it.
  if (job_id != m.job_id || bundle_id != m.bundle_id) return std::unexpected(std::string(kForeignJobOrBundle));
  if (!j.last_observation) return std::unexpected(std::string(kNoVerifiedObservation));
  // Every identifier the last verified observation saw must be named again, and only those are
  // looked for on the screen: a repeat or an extra one cannot stand in for a second identifier.
  const IdentifierPairs stored = verified_pairs(j.last_observation->identifiers);
  IdentifierPairs named;
  for (const auto& i : identifiers) named.emplace(i.kind, i.value);
  if (!std::includes(named.begin(), named.end(), stored.begin(), stored.end()))
    return std::unexpected(std::string(kIdentifiersDiffer));
  ApprovedScope scope{m.job_id, m.bundle_id, {}, std::nullopt};
  if (goal.approved_intent_id) {
    auto found = std::find_if(m.intents.begin(), m.intents.end(),
                              [&](const auto& i) { return i.id == *goal.approved_intent_id; });
    if (found == m.intents.end()) return std::unexpected(std::string("approved intent is missing"));
    // A null effect approves no content (a Save click): nothing may be typed under it.
    if (!found->effect.is_null()) scope.approved_effect = found->effect;
  }
  for (const auto& [kind, value] : stored) scope.identifiers.push_back(ObservedIdentifier{kind, value, false});
  return scope;
}

IntentOutcome step_outcome(const StepRecord& step, const ExpectedTransition& expected) {
  IntentOutcome o;
  o.status = step.transition_verified ? OutcomeStatus::succeeded : OutcomeStatus::failed;
  if (step.transition_verified)
    o.observed_postconditions.push_back(observed_postcondition(expected.description));
  o.before_hash = step.before_hash;
  if (step.after_snapshot) {
    o.after_hash = step.after_snapshot->screenshot_hash;
    o.screenshot_hashes.push_back(step.after_snapshot->screenshot_hash);
  }
  o.failure = step.failure ? failure_evidence(*step.failure) : core::JsonValue();
  return o;
}

}  // namespace

std::expected<std::string, std::string> proposal_json(const ModelActionProposal& proposal) {
  return record_text(proposal);
}

std::expected<std::string, std::string> expected_transition_json(const ExpectedTransition& transition) {
  return record_text(transition);
}

core::JsonValue observed_postcondition(std::string_view description) {
  auto o = core::JsonValue::object();
  o.set("description", core::JsonValue(description));
  o.set("observed", core::JsonValue(true));
  return o;
}

core::JsonValue failure_evidence(std::string_view reason) {
  return reason_object("uncertain", reason);
}

TypedTextCheck check_typed_text(const std::optional<std::string>& before,
                                const std::optional<std::string>& after, std::string_view text) {
  const std::string approved = normalise_field_text(text);
  const std::string was = normalise_field_text(before.value_or(""));
  const std::string expected = normalise_field_text(before.value_or("") + std::string(text));
  TypedTextCheck check;
  check.expected_chars = char_count(expected);
  if (!after) return check;
  const std::string seen = normalise_field_text(*after);
  check.seen_chars = char_count(seen);
  if (seen != expected) {
    std::size_t at = 0;
    while (at < seen.size() && at < expected.size() && seen[at] == expected[at]) ++at;
    // Back to the start of the character the bytes differ in.
    auto continues = [](std::string_view t, std::size_t i) {
      return i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80;
    };
    while (at > 0 && (continues(expected, at) || continues(seen, at))) --at;
    check.first_difference = char_count(std::string_view(expected).substr(0, at));
  }
  // A text of white space only cannot be told apart from an untouched field.
  check.committed = !approved.empty() && occurrences(seen, approved) == occurrences(was, approved) + 1;
  return check;
}

std::string text_intent_attempt_id(std::string_view bundle_id, std::string_view intent_id) {
  return "text-intent:" + std::to_string(bundle_id.size()) + ":" + std::string(bundle_id) + ":" +
         std::string(intent_id);
}

std::expected<StepRecord, std::string> execute_model_proposal(
    const OperatorServices& services, OperatorState& state, OperatorGoal goal, UiSnapshot snapshot,
    ModelActionProposal proposal, TraversalProgress progress, std::vector<ObservedIdentifier> identifiers,
    std::string job_id, std::string bundle_id, std::string payload_hash, std::string attempt_id) {
  auto guard = state.native_operation_guard();
  if (!guard) return std::unexpected(guard.error());

  // A write acts under the approved job's ids and identifiers; a read goal needs no job, and its
  // journal rows (never commit attempts) keep the ids of the call.
  std::size_t required_identifiers = 2;
  if (goal.capability == GoalCapability::write) {
    auto scope = check_write_job(state, goal, payload_hash, job_id, bundle_id, identifiers);
    if (!scope) return std::unexpected(scope.error());
    job_id = std::move(scope->job_id);
    bundle_id = std::move(scope->bundle_id);
    identifiers = std::move(scope->identifiers);
    // Whatever the caller's goal says it is, the effect is the manifest's.
    goal.approved_effect = std::move(scope->approved_effect);
    required_identifiers = std::max(required_identifiers, identifiers.size());
  }

  const ObservationParams params{goal.patient_id, identifiers, snapshot.section};
  auto fresh = build_ui_snapshot(services.helper, state.clock(), params.patient_id, params.identifiers,
                                 params.section);
  if (!fresh) return std::unexpected(fresh.error());
  if (fresh->screenshot_hash != snapshot.screenshot_hash || fresh->application != snapshot.application ||
      fresh->window_title != snapshot.window_title)
    return std::unexpected(std::string(kForegroundChanged));
  // Freshness is judged against the snapshot the model was shown.
  fresh->snapshot_id = snapshot.snapshot_id;
  if (distinct_identifier_kinds(fresh->verified_identifier_kinds) < 2 ||
      fresh->verified_identifier_kinds.size() < required_identifiers)
    return std::unexpected(std::string(kIdentifiersGone));

  if (!check_proposal_policy(goal, *fresh, proposal, progress).allowed)
    return run_and_verify_action(services.helper, state.clock(), params, goal, *fresh, proposal, progress);
  if (auto action = to_native_action(*fresh, proposal); !action) return std::unexpected(action.error());
  // Whatever its commit_boundary says: a type, a replace or a commit click can change the record,
  // so it is attempted at most once per bundle and intent, and unverified it is uncertain. The
  // policy has allowed it, so a write goal with an approved intent stands behind it.
  const bool commit_attempt = is_write_action(*fresh, proposal);

  auto journal = ensure_journal_ready(services.journal, services.recovery);
  if (!journal) return std::unexpected(journal.error());

  JournalAttempt attempt;
  attempt.attempt_id = attempt_id;
  attempt.job_id = std::move(job_id);
  attempt.bundle_id = std::move(bundle_id);
  attempt.intent_id = goal.approved_intent_id;
  attempt.patient_id = goal.patient_id;
  attempt.payload_hash = std::move(payload_hash);
  attempt.action_id = proposal.action_id;
  attempt.snapshot_hash = snapshot.screenshot_hash;
  auto pj = proposal_json(proposal);
  if (!pj) return std::unexpected(pj.error());
  attempt.proposal_json = std::move(*pj);
  auto tj = expected_transition_json(proposal.expected_transition);
  if (!tj) return std::unexpected(tj.error());
  attempt.expected_transition_json = std::move(*tj);
  attempt.commit_boundary = commit_attempt;
  if (auto inserted = insert_attempt(*journal, attempt); !inserted) return std::unexpected(inserted.error());

  if (commit_attempt) {
    auto job = state.job().lock();
    if (!job) return std::unexpected(job.error());
    if (auto admitted = check_commit_attempt(**job, *goal.approved_intent_id); !admitted) {
      // Still under the lock, so no other commit of this intent can slip in before the refusal is kept.
      if (auto closed = transition_attempt(*journal, attempt_id, AttemptState::not_committed); !closed)
        return std::unexpected(closed.error());
      return std::unexpected(admitted.error());
    }
  }

  // The row says "acting" before anything is sent: a crash from here on leaves it for recovery.
  if (auto acting = transition_attempt(*journal, attempt_id, AttemptState::acting); !acting) {
    // Nothing was sent. The attempt is closed as not committed, and a commit's intent, already
    // claimed, gets an outcome that says why, so the job does not wait for a write that never began.
    const std::string reason =
        "the operator journal could not record the start of the write: " + acting.error();
    (void)transition_attempt(*journal, attempt_id, AttemptState::not_committed);
    if (commit_attempt) {
      IntentOutcome o;
      o.status = OutcomeStatus::failed;
      o.before_hash = fresh->screenshot_hash;
      o.after_hash = fresh->screenshot_hash;
      o.failure = reason_object("not_attempted", reason);
      auto job = state.job().lock();
      if (!job) return std::unexpected(job.error());
      if (auto recorded = record_intent_outcome(**job, *goal.approved_intent_id, std::move(o)); !recorded)
        return std::unexpected(recorded.error());
    }
    return std::unexpected(reason);
  }
  StepRecord step =
      run_and_verify_action(services.helper, state.clock(), params, goal, *fresh, proposal, progress);
  auto evidence = record_text(step);
  if (!evidence) return std::unexpected(evidence.error());
  const AttemptState final_state = step.transition_verified ? AttemptState::committed
                                   : commit_attempt           ? AttemptState::uncertain
                                                              : AttemptState::not_committed;
  // The action was sent: its outcome is the job's whatever the disk says. A row the journal could not
  // close stays "acting", and the next start's recovery keeps it as uncertain.
  auto moved = transition_attempt(*journal, attempt_id, final_state, *evidence);
  if (commit_attempt) {
    IntentOutcome outcome = step_outcome(step, proposal.expected_transition);
    auto job = state.job().lock();
    if (!job) return std::unexpected(job.error());
    auto recorded = record_intent_outcome(**job, *goal.approved_intent_id, std::move(outcome));
    if (!recorded) return std::unexpected(recorded.error());
  }
  if (!moved)
    return std::unexpected("The outcome was recorded, but the operator journal could not keep it: " +
                           moved.error());
  return step;
}

std::expected<OperatorJobSnapshot, std::string> execute_text_intent(
    const OperatorServices& services, OperatorState& state, std::string intent_id,
    std::string current_patient_id, std::string current_payload_hash,
    std::vector<ObservedIdentifier> identifiers) {
  if (!services.recovery.ready()) return std::unexpected(std::string(kJournalNotReady));
  auto guard = state.native_operation_guard();
  if (!guard) return std::unexpected(guard.error());
  const auto& helper = services.helper;

  auto context = helper.native_context();
  if (!context) return std::unexpected(context.error());
  const auto fresh_ids = verify_identifiers(*context, identifiers);
  auto before = helper.capture_native();
  if (!before) return std::unexpected(before.error());
  const std::string before_hash = *before;
  // What the write is checked against: the field as this capture saw it.
  const std::optional<std::string> before_value = platform::this_thread_observation().observed_focused_value;
  // Opened before the job lock: the key read may wait on a keystore prompt.
  auto journal = ensure_journal_ready(services.journal, services.recovery);
  if (!journal) return std::unexpected(journal.error());

  ApprovedIntent intent;
  JournalAttempt attempt;
  {
    auto job = state.job().lock();
    if (!job) return std::unexpected(job.error());
    auto& j = **job;
    if (!j.manifest) return std::unexpected(std::string("no active operator job"));
    switch (j.status) {
      case OperatorStatus::running:
        break;
      case OperatorStatus::paused:
        return std::unexpected(std::string("operator is paused"));
      case OperatorStatus::emergency_stopped:
        return std::unexpected(std::string("operator emergency stop is active"));
      default:
        return std::unexpected(std::string("operator is not ready to act"));
    }
    const auto& m = *j.manifest;
    if (lease_has_expired(state, j)) return std::unexpected(std::string("operator lease has expired"));
    if (current_patient_id != m.patient_id)
      return std::unexpected(std::string("current patient does not match approved patient"));
    if (current_payload_hash != m.payload_hash)
      return std::unexpected(std::string("current payload hash does not match approval"));
    if (!j.last_observation)
      return std::unexpected(std::string(kNoVerifiedObservation));
    const auto& last = *j.last_observation;
    if (context->application != last.application || context->window_title != last.window_title)
      return std::unexpected(
          std::string("foreground application or window changed after patient verification"));
    const IdentifierPairs fresh_pairs = verified_pairs(fresh_ids);
    const IdentifierPairs stored_pairs = verified_pairs(last.identifiers);
    if (verified_kind_count(fresh_ids) < 2 ||
        !std::includes(fresh_pairs.begin(), fresh_pairs.end(), stored_pairs.begin(), stored_pairs.end()))
      return std::unexpected(
          std::string("patient identifiers are no longer verified in the foreground window"));
    if (std::find(m.selected_intent_ids.begin(), m.selected_intent_ids.end(), intent_id) ==
        m.selected_intent_ids.end())
      return std::unexpected(std::string("intent was not selected in the approved manifest"));
    if (j.commit_attempts.contains(intent_id)) return std::unexpected(std::string(kIntentAlreadyAttempted));
    auto found =
        std::find_if(m.intents.begin(), m.intents.end(), [&](const auto& i) { return i.id == intent_id; });
    if (found == m.intents.end()) return std::unexpected(std::string("approved intent is missing"));
    j.commit_attempts.insert(intent_id);
    intent = *found;
    attempt.attempt_id = text_intent_attempt_id(m.bundle_id, intent_id);
    attempt.job_id = m.job_id;
    attempt.bundle_id = m.bundle_id;
    attempt.patient_id = m.patient_id;
    attempt.payload_hash = m.payload_hash;
  }

  // From here the intent is claimed: every path ends with a recorded outcome and the job's snapshot,
  // and the answer tells what happened also when the journal could not keep it.
  bool journal_row = false;
  // The journal's final state first (it outlives the process), then the job's outcome.
  auto finish = [&](IntentOutcome outcome,
                    AttemptState final_state) -> std::expected<OperatorJobSnapshot, std::string> {
    std::optional<std::string> journal_error;
    if (journal_row) {
      auto evidence = record_text(outcome);
      if (!evidence) {
        journal_error = evidence.error();
      } else if (auto moved = transition_attempt(*journal, attempt.attempt_id, final_state, *evidence);
                 !moved) {
        journal_error = moved.error();
      }
    }
    auto job = state.job().lock();
    if (!job) return std::unexpected(job.error());
    auto recorded = record_intent_outcome(**job, intent_id, std::move(outcome));
    if (!recorded) return std::unexpected(recorded.error());
    // The outcome stands (the write happened or not, whatever the disk says); a row left "acting" is
    // found by the next start's recovery and kept as uncertain.
    if (journal_error)
      recorded->notice =
          "The outcome was recorded, but the operator journal could not keep it: " + *journal_error;
    return recorded;
  };
  auto not_attempted = [&](std::string_view reason) {
    IntentOutcome o;
    o.status = OutcomeStatus::failed;
    o.before_hash = before_hash;
    o.after_hash = before_hash;
    o.failure = reason_object("not_attempted", reason);
    return finish(std::move(o), AttemptState::not_committed);
  };

  // The journal keeps the one-attempt rule across restarts, where commit_attempts starts empty.
  attempt.intent_id = intent_id;
  attempt.action_id = "text_intent:" + intent_id;
  attempt.snapshot_hash = before_hash;
  auto intent_text = record_text(intent);
  if (!intent_text) return not_attempted("the attempt could not be written down: " + intent_text.error());
  attempt.proposal_json = std::move(*intent_text);
  auto transition_text = expected_transition_json(
      ExpectedTransition{.description = "approved text present in the focused field"});
  if (!transition_text)
    return not_attempted("the attempt could not be written down: " + transition_text.error());
  attempt.expected_transition_json = std::move(*transition_text);
  attempt.commit_boundary = true;
  if (auto inserted = insert_attempt(*journal, attempt); !inserted) {
    // An earlier run already attempted it: that run's outcome is the journal's, not this one's.
    if (inserted.error() == kAttemptExists) return std::unexpected(std::string(kIntentAlreadyAttempted));
    return not_attempted("the operator journal could not record the attempt: " + inserted.error());
  }
  journal_row = true;
  auto uncertain = [&](std::string_view reason, std::optional<std::string> after_hash) {
    IntentOutcome o;
    o.status = OutcomeStatus::failed;
    o.before_hash = before_hash;
    o.after_hash = std::move(after_hash);
    o.failure = failure_evidence(reason);
    return finish(std::move(o), AttemptState::uncertain);
  };
  auto capture_hash = [&]() -> std::optional<std::string> {
    auto h = helper.capture_native();
    return h ? std::optional<std::string>(*h) : std::nullopt;
  };

  if (intent.kind != "message" && intent.kind != "note")
    return not_attempted("native write primitive does not support this intent kind");
  const core::JsonValue* text_value = intent.effect.is_object() ? intent.effect.find("text") : nullptr;
  if (!text_value || !text_value->is_string() || text_value->as_string().empty())
    return not_attempted("approved text intent has no exact text effect");
  const std::string text = text_value->as_string();

  // Nothing is typed unless the row says "acting": without it the attempt ends not committed.
  if (auto acting = transition_attempt(*journal, attempt.attempt_id, AttemptState::acting); !acting)
    return not_attempted("the operator journal could not record the start of the write: " + acting.error());
  // The helper types only while the record on the screen is the one just verified, showing these.
  std::vector<std::string> verified_values;
  for (const auto& identifier : fresh_ids)
    if (identifier.verified) verified_values.push_back(identifier.value);
  if (auto written = helper.native_write_text(text, verified_values); !written)
    return uncertain(written.error(), capture_hash());
  std::this_thread::sleep_for(services.read_back_delay);
  auto read_back = helper.native_context();
  // Captured before the job lock is taken, so a stop never waits on this request.
  if (!read_back) return uncertain(read_back.error(), capture_hash());
  auto after = helper.capture_native();
  if (!after) return uncertain(after.error(), std::nullopt);

  IntentOutcome o;
  o.before_hash = before_hash;
  o.after_hash = *after;
  o.screenshot_hashes.push_back(*after);
  // The whole text must have arrived, once: a field that cut, reformatted or doubled it is not a
  // committed write, however much of the text it shows.
  const TypedTextCheck check = check_typed_text(before_value, read_back->focused_value, text);
  if (check.committed) {
    o.status = OutcomeStatus::succeeded;
    auto evidence = core::JsonValue::object();
    evidence.set("actual", core::JsonValue("approved text present"));
    evidence.set("application", core::JsonValue(read_back->application));
    evidence.set("field", core::JsonValue("focused_accessible_value"));
    evidence.set("focused_role", optional_text_value(read_back->focused_role));
    evidence.set("window_title", optional_text_value(read_back->window_title));
    o.observed_postconditions.push_back(std::move(evidence));
    return finish(std::move(o), AttemptState::committed);
  }
  o.status = OutcomeStatus::failed;
  auto failure = failure_evidence(kTextNotVerified);
  failure.set("expected_chars", core::JsonValue(static_cast<std::uint64_t>(check.expected_chars)));
  failure.set("seen_chars", check.seen_chars ? core::JsonValue(static_cast<std::uint64_t>(*check.seen_chars))
                                             : core::JsonValue());
  failure.set("first_difference", check.first_difference
                                      ? core::JsonValue(static_cast<std::uint64_t>(*check.first_difference))
                                      : core::JsonValue());
  o.failure = std::move(failure);
  return finish(std::move(o), AttemptState::uncertain);
}

}  // namespace quorval::operator_
