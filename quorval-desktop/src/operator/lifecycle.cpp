#include "operator/lifecycle.h"

#include <set>
#include <utility>

#include "core/logging.h"

namespace quorval::operator_ {
namespace {

constexpr std::string_view kLogTarget = "quorval_desktop_lib::operator::commands";

std::unexpected<std::string> refuse(std::string_view phrase) {
  return std::unexpected(std::string(phrase));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool selection_is_valid(const ApprovedManifest& m) {
  std::set<std::string_view> ids;
  for (const auto& intent : m.intents) ids.insert(intent.id);
  if (m.selected_intent_ids.empty() || ids.empty()) return false;
  for (const auto& id : m.selected_intent_ids) {
    if (!ids.contains(id)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_payload_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

void run_stop_prelude(OperatorState& state) {
  state.computer_sessions().signal_all();
  state.input().stop();
}

bool lease_has_expired(const OperatorState& state, const OperatorJob& job) {
  if (!job.manifest) return true;
  if (state.now_ms() >= job.manifest->lease_expires_at_ms) return true;
  return job.lease_deadline && state.clock().now() >= *job.lease_deadline;
}

JobReply operator_begin(OperatorState& state, ApprovedManifest manifest) {
  OperatorJobSnapshot snapshot;
  {
    auto job = state.job().lock();
    if (!job) return refuse(job.error());
    if (is_active((*job)->status)) return refuse("another operator job is already active");
    // A lease that ends in this very millisecond is over.
    if (state.now_ms() >= manifest.lease_expires_at_ms) return refuse("operator lease has expired");
    if (!is_valid_payload_hash(manifest.payload_hash)) return refuse("approved payload hash is invalid");
    if (!selection_is_valid(manifest))
      return refuse("approved selection is empty or references an unknown intent");
    auto& record = **job;
    record.lease_deadline =
        state.clock().now() + std::chrono::milliseconds(manifest.lease_expires_at_ms - state.now_ms());
    record.manifest = std::move(manifest);
    record.status = OperatorStatus::leased;
    record.last_observation.reset();
    record.commit_attempts.clear();
    record.outcomes.clear();
    snapshot = job_snapshot(record);
  }
  // Only once the lock is released, and only on success: a refused begin must not resume input.
  state.input().clear_pause();
  return snapshot;
}

JobReply operator_pause(OperatorState& state) {
  run_stop_prelude(state);
  auto job = state.job().lock();
  if (!job) return refuse(job.error());
  if ((*job)->status != OperatorStatus::running) return refuse("only a running operator can be paused");
  (*job)->status = OperatorStatus::paused;
  return job_snapshot(**job);
}

JobReply operator_resume(OperatorState& state) {
  OperatorJobSnapshot snapshot;
  {
    auto job = state.job().lock();
    if (!job) return refuse(job.error());
    if ((*job)->status != OperatorStatus::paused) return refuse("operator is not paused");
    (*job)->status = OperatorStatus::running;
    snapshot = job_snapshot(**job);
  }
  state.input().clear_pause();
  return snapshot;
}

JobReply operator_cancel(OperatorState& state) {
  run_stop_prelude(state);
  auto job = state.job().lock();
  if (!job) return refuse(job.error());
  if (!is_active((*job)->status)) return refuse("no active operator job");
  (*job)->status = OperatorStatus::cancelled;
  return job_snapshot(**job);
}

JobReply operator_complete(OperatorState& state) {
  auto job = state.job().lock();
  if (!job) return refuse(job.error());
  auto& record = **job;
  if (!record.manifest) return refuse("no active operator job");
  if (record.status != OperatorStatus::running && record.status != OperatorStatus::paused) {
    return refuse("operator cannot complete from its current state");
  }
  record.status = completion_status(record);
  return job_snapshot(record);
}

JobReply operator_snapshot(OperatorState& state) {
  auto job = state.job().lock();
  if (!job) return refuse(job.error());
  return job_snapshot(**job);
}

JobReply operator_emergency_stop(OperatorState& state) {
  run_stop_prelude(state);
  auto job = state.job().lock();
  if (!job) return refuse(job.error());
  if ((*job)->manifest) (*job)->status = OperatorStatus::emergency_stopped;
  return job_snapshot(**job);
}

void emergency_stop_operator(OperatorState& state) {
  run_stop_prelude(state);
  auto job = state.job().lock();
  if (!job) {
    core::logger(kLogTarget)->error("operator state poisoned during emergency stop");
    return;
  }
  if ((*job)->manifest) (*job)->status = OperatorStatus::emergency_stopped;
}

}  // namespace quorval::operator_
