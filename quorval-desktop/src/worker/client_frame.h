#pragma once

// What the device writes towards the service on its link: its frames (ClientFrame), the hello that
// opens a link with the snapshot of the device state, and the body of a long poll.
//
// Two written forms: the text form (WebSocket frames) keeps each record's keys in declared order; the
// value form (long-poll bodies) is a JSON value whose objects all hold their keys in ascending order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "worker/device_records.h"
#include "worker/link_types.h"

namespace quorval::worker {

namespace client {
// Running tasks plus relay sessions, the worker's queue count and its paused flag.
struct Hb {
  std::uint64_t running = 0;
  std::uint64_t queue = 0;
  bool paused = false;
  friend bool operator==(const Hb&, const Hb&) = default;
};
struct Capabilities {
  std::vector<std::string> capabilities;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
struct AttachResult {
  std::string session_id;
  std::optional<std::string> run_id;  // written as null when absent
  bool ok = false;
  std::optional<std::string> reason;  // left out when absent
  friend bool operator==(const AttachResult&, const AttachResult&) = default;
};
struct Event {
  std::string name;
  std::string source;
  friend bool operator==(const Event&, const Event&) = default;
};
}  // namespace client

struct ClientFrame : std::variant<client::Hb, client::Capabilities, client::AttachResult, client::Event> {
  using variant::variant;
};

// Only event frames survive a failed delivery.
inline bool is_event_frame(const ClientFrame& f) noexcept {
  return std::holds_alternative<client::Event>(f);
}

struct RecoveringEntry {
  std::string task_id;
  TaskPhase phase = TaskPhase::claimed;
  friend bool operator==(const RecoveringEntry&, const RecoveringEntry&) = default;
};

struct HelloState {
  bool paused = false;
  std::vector<std::string> running;
  std::vector<RecoveringEntry> recovering;
  friend bool operator==(const HelloState&, const HelloState&) = default;
};

struct Hello {
  std::uint32_t protocol = 1;
  std::string app_version;
  std::string platform = "windows";
  std::vector<std::string> capabilities;
  HelloState state;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct PollRequest {
  std::uint32_t protocol = 1;
  std::optional<Hello> hello;
  std::vector<ClientFrame> frames;
  std::uint64_t wait_s = 0;
};

namespace client {
inline auto describe_json(std::type_identity<Hb>) {
  using namespace core;
  return json_record<Hb>("Hb", required_field("running", &Hb::running), required_field("queue", &Hb::queue),
                         required_field("paused", &Hb::paused));
}
inline auto describe_json(std::type_identity<Capabilities>) {
  using namespace core;
  return json_record<Capabilities>("Capabilities",
                                   required_field("capabilities", &Capabilities::capabilities));
}
inline auto describe_json(std::type_identity<AttachResult>) {
  using namespace core;
  using A = AttachResult;
  return json_record<A>("AttachResult", required_field("session_id", &A::session_id),
                        required_field("run_id", &A::run_id), required_field("ok", &A::ok),
                        defaulted_field("reason", &A::reason).omitted_when_absent());
}
inline auto describe_json(std::type_identity<Event>) {
  using namespace core;
  return json_record<Event>("Event", required_field("name", &Event::name),
                            required_field("source", &Event::source));
}
}  // namespace client

inline auto describe_json(std::type_identity<ClientFrame>) {
  using namespace core;
  return json_union<ClientFrame>(
      "ClientFrame", "type", json_tag<client::Hb>("hb"), json_tag<client::Capabilities>("capabilities"),
      json_tag<client::AttachResult>("attach_result"), json_tag<client::Event>("event"));
}

inline auto describe_json(std::type_identity<RecoveringEntry>) {
  using namespace core;
  return json_record<RecoveringEntry>("RecoveringEntry", required_field("task_id", &RecoveringEntry::task_id),
                                      required_field("phase", &RecoveringEntry::phase));
}

inline auto describe_json(std::type_identity<HelloState>) {
  using namespace core;
  return json_record<HelloState>("HelloState", required_field("paused", &HelloState::paused),
                                 required_field("running", &HelloState::running),
                                 required_field("recovering", &HelloState::recovering));
}

inline auto describe_json(std::type_identity<Hello>) {
  using namespace core;
  return json_record<Hello>(
      "Hello", required_field("protocol", &Hello::protocol),
      required_field("app_version", &Hello::app_version), required_field("platform", &Hello::platform),
      required_field("capabilities", &Hello::capabilities), required_field("state", &Hello::state));
}

inline auto describe_json(std::type_identity<PollRequest>) {
  using namespace core;
  return json_record<PollRequest>("PollRequest", required_field("protocol", &PollRequest::protocol),
                                  required_field("hello", &PollRequest::hello),
                                  required_field("frames", &PollRequest::frames),
                                  required_field("wait_s", &PollRequest::wait_s));
}

inline auto describe_json(std::type_identity<Transport>) {
  return core::json_enum<Transport>("Transport", "websocket", "long_poll");
}

// The WebSocket hello: "type":"hello", "token", then the Hello fields in declared order.
std::expected<std::string, core::JsonError> serialize_hello_frame(std::string_view device_token,
                                                                  const Hello& hello);
// Text form of one frame ("type" first, then the variant's fields in declared order).
std::expected<std::string, core::JsonError> serialize_client_frame(const ClientFrame& frame);
// Value form of one frame, for a poll body.
std::expected<core::JsonValue, core::JsonError> client_frame_to_value(const ClientFrame& frame);
// The hello object in value form, or null.
std::expected<core::JsonValue, core::JsonError> hello_to_value(const std::optional<Hello>& hello);
std::expected<core::JsonValue, core::JsonError> poll_request_to_value(const PollRequest& request);

// Writes `key` and "websocket", "long_poll" or null.
void serialize_transport_entry(core::JsonWriter& w, std::string_view key, std::optional<Transport> transport);
// Writes `key` and "claimed", "dispatched" or "writing".
void serialize_phase_entry(core::JsonWriter& w, std::string_view key, TaskPhase phase);

}  // namespace quorval::worker
