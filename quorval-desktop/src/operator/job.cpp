#include "operator/job.h"

#include <algorithm>
#include <utility>

namespace quorval::operator_ {
namespace {

bool is_selected(const ApprovedManifest& m, std::string_view id) {
  return std::find(m.selected_intent_ids.begin(), m.selected_intent_ids.end(), id) !=
         m.selected_intent_ids.end();
}

}  // namespace

OperatorJobSnapshot job_snapshot(const OperatorJob& job) {
  OperatorJobSnapshot s;
  s.status = job.status;
  if (job.manifest) {
    s.job_id = job.manifest->job_id;
    s.bundle_id = job.manifest->bundle_id;
    s.patient_id = job.manifest->patient_id;
    s.payload_hash = job.manifest->payload_hash;
  }
  s.completed_intent_ids.reserve(job.outcomes.size());
  for (const auto& [id, outcome] : job.outcomes) s.completed_intent_ids.push_back(id);
  s.outcomes = job.outcomes;
  s.last_observation = job.last_observation;
  return s;
}

std::expected<void, std::string> check_commit_attempt(OperatorJob& job, std::string_view intent_id) {
  if (!job.manifest) return std::unexpected(std::string(kNoActiveJob));
  if (!is_selected(*job.manifest, intent_id)) {
    return std::unexpected(std::string("commit references an unselected intent"));
  }
  if (!job.commit_attempts.emplace(intent_id).second) {
    return std::unexpected(std::string("intent already has a commit attempt and requires reconciliation"));
  }
  return {};
}

std::expected<OperatorJobSnapshot, std::string> record_intent_outcome(OperatorJob& job, std::string intent_id,
                                                                      IntentOutcome outcome) {
  if (!job.manifest) return std::unexpected(std::string(kNoActiveJob));
  if (!is_selected(*job.manifest, intent_id))
    return std::unexpected(std::string("cannot record an unselected intent"));
  if (!job.commit_attempts.contains(intent_id)) {
    return std::unexpected(std::string("cannot record an intent that was never authorized"));
  }
  if (job.outcomes.contains(intent_id))
    return std::unexpected(std::string("intent already has an execution outcome"));
  if (outcome.status == OutcomeStatus::succeeded) {
    if (outcome.observed_postconditions.empty() || outcome.screenshot_hashes.empty()) {
      return std::unexpected(std::string("successful action requires postcondition and screenshot evidence"));
    }
    // Two absent hashes are equal: nothing shows that the screen changed.
    if (outcome.before_hash == outcome.after_hash) {
      return std::unexpected(std::string("successful action must produce an observable change"));
    }
  }
  job.outcomes.emplace(std::move(intent_id), std::move(outcome));
  return job_snapshot(job);
}

OperatorStatus completion_status(const OperatorJob& job) {
  bool all_succeeded = true;
  bool all_failed = true;
  if (job.manifest) {
    for (const auto& id : job.manifest->selected_intent_ids) {
      auto it = job.outcomes.find(id);
      auto status = it == job.outcomes.end() ? OutcomeStatus::not_attempted : it->second.status;
      all_succeeded = all_succeeded && status == OutcomeStatus::succeeded;
      all_failed = all_failed && status == OutcomeStatus::failed;
    }
  }
  if (all_succeeded) return OperatorStatus::succeeded;
  if (all_failed) return OperatorStatus::failed;
  return OperatorStatus::partial;
}

}  // namespace quorval::operator_
