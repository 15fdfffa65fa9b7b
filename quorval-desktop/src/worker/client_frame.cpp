#include "worker/client_frame.h"

namespace quorval::worker {

std::expected<std::string, core::JsonError> serialize_hello_frame(std::string_view device_token,
                                                                  const Hello& hello) {
  core::JsonWriter w;
  w.begin_object();
  w.key("type");
  w.string("hello");
  w.key("token");
  w.string(device_token);
  core::write_json_fields(w, hello);
  w.end_object();
  return std::move(w).finish();
}

std::expected<std::string, core::JsonError> serialize_client_frame(const ClientFrame& frame) {
  return core::write_json(frame);
}

std::expected<core::JsonValue, core::JsonError> client_frame_to_value(const ClientFrame& frame) {
  return core::to_json_value(frame);
}

std::expected<core::JsonValue, core::JsonError> hello_to_value(const std::optional<Hello>& hello) {
  if (!hello) return core::JsonValue(nullptr);
  return core::to_json_value(*hello);
}

std::expected<core::JsonValue, core::JsonError> poll_request_to_value(const PollRequest& request) {
  return core::to_json_value(request);
}

void serialize_transport_entry(core::JsonWriter& w, std::string_view key,
                               std::optional<Transport> transport) {
  w.key(key);
  core::write_json_into(w, transport);
}

void serialize_phase_entry(core::JsonWriter& w, std::string_view key, TaskPhase phase) {
  w.key(key);
  core::write_json_into(w, phase);
}

}  // namespace quorval::worker
