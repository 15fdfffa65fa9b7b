#pragma once

// The manifest the user approved (`ApprovedManifest` with its `ApprovedIntent`s, argument of
// `operator_begin`, read only), the evidence a scan of the record system produced for an uncertain
// write (`ReconciliationEvidence`, argument of `operator_reconcile_attempt`, read and written as the
// text the journal seals) and the verdict drawn from it (`CommitState`).
//
// The readers check form only: an empty selection, an unknown selected id, a payload hash of any
// length or an expired lease all read; `operator_begin` refuses them.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"

namespace quorval::operator_ {

struct ApprovedIntent {
  std::string id;
  std::string kind;  // free text; the executions decide which kinds they carry out
  std::string title;
  core::JsonValue effect;  // required; a present null is a value like any other
  std::vector<core::JsonValue> expected_postconditions;
  bool reversible = false;
};
inline auto describe_json(std::type_identity<ApprovedIntent>) {
  using I = ApprovedIntent;
  return core::json_record<I>(
      "ApprovedIntent", core::required_field("id", &I::id), core::required_field("kind", &I::kind),
      core::required_field("title", &I::title), core::required_field("effect", &I::effect),
      core::required_field("expected_postconditions", &I::expected_postconditions),
      core::required_field("reversible", &I::reversible));
}

struct ApprovedManifest {
  std::string job_id;
  std::string bundle_id;
  std::string patient_id;
  std::string payload_hash;  // accepted only as 64 hexadecimal digits
  std::string lease_token;
  std::uint64_t lease_expires_at_ms = 0;  // milliseconds since the Unix epoch
  std::vector<std::string> selected_intent_ids;
  std::vector<ApprovedIntent> intents;
};
inline auto describe_json(std::type_identity<ApprovedManifest>) {
  using M = ApprovedManifest;
  return core::json_record<M>("ApprovedManifest", core::required_field("job_id", &M::job_id),
                              core::required_field("bundle_id", &M::bundle_id),
                              core::required_field("patient_id", &M::patient_id),
                              core::required_field("payload_hash", &M::payload_hash),
                              core::required_field("lease_token", &M::lease_token),
                              core::required_field("lease_expires_at_ms", &M::lease_expires_at_ms),
                              core::required_field("selected_intent_ids", &M::selected_intent_ids),
                              core::required_field("intents", &M::intents));
}

struct ReconciliationEvidence {
  bool patient_matches = false;
  bool scan_complete = false;
  std::optional<std::string> resulting_ehr_id;  // absent: the scan found no entry
  bool exact_effect_visible = false;
  bool matching_author = false;
  bool matching_time_window = false;
  bool contradictory_candidate = false;
};
inline auto describe_json(std::type_identity<ReconciliationEvidence>) {
  using E = ReconciliationEvidence;
  return core::json_record<E>("ReconciliationEvidence",
                              core::required_field("patient_matches", &E::patient_matches),
                              core::required_field("scan_complete", &E::scan_complete),
                              core::optional_field("resulting_ehr_id", &E::resulting_ehr_id),
                              core::required_field("exact_effect_visible", &E::exact_effect_visible),
                              core::required_field("matching_author", &E::matching_author),
                              core::required_field("matching_time_window", &E::matching_time_window),
                              core::required_field("contradictory_candidate", &E::contradictory_candidate));
}

// The verdict on an uncertain attempt; the reply of `operator_reconcile_attempt` is its word as a JSON
// string.
enum class CommitState : std::uint8_t { committed, not_committed, ambiguous };
inline auto describe_json(std::type_identity<CommitState>) {
  return core::json_enum<CommitState>("CommitState", "committed", "not_committed", "ambiguous");
}

}  // namespace quorval::operator_
