#include "worker/device_records.h"

#include "core/json_reader.h"

namespace quorval::worker {

std::optional<TaskKind> task_kind_from_word(std::string_view word) noexcept {
  if (word == "operator") return TaskKind::operator_;
  if (word == "screen_read") return TaskKind::screen_read;
  if (word == "document_ocr") return TaskKind::document_ocr;
  return std::nullopt;
}

std::string_view task_kind_word(TaskKind kind) noexcept {
  switch (kind) {
    case TaskKind::operator_:
      return "operator";
    case TaskKind::screen_read:
      return "screen_read";
    case TaskKind::document_ocr:
      return "document_ocr";
  }
  return {};
}

std::expected<ClaimResponse, core::JsonError> parse_claim_response(const core::JsonValue& value) {
  return core::read_json<ClaimResponse>(value);
}

std::expected<LeaseRenewal, core::JsonError> parse_lease_renewal(const core::JsonValue& value) {
  return core::read_json<LeaseRenewal>(value);
}

std::expected<PollResponse, core::JsonError> parse_poll_response(const core::JsonValue& value) {
  return core::read_json<PollResponse>(value);
}

std::expected<core::JsonValue, core::JsonError> parse_report_reply(const core::JsonValue& value) {
  return value;
}

std::expected<TaskPhase, core::JsonError> deserialize_task_phase(std::string_view text) {
  // Ordered keys: an object naming the word twice is not "exactly one key".
  return core::read_json_text<TaskPhase>(text, {.keys = core::JsonKeys::ordered_with_repeats});
}

std::string_view task_phase_word(TaskPhase phase) noexcept {
  return core::json_description<TaskPhase>().word(phase);
}

}  // namespace quorval::worker
