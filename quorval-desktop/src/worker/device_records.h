#pragma once

// Records the service sends the device outside the frame envelope: the welcome of every link, the
// reply to a long poll, the reply to a claim with its task, the reply to a lease heartbeat and to an
// outcome report; and the phase word the device ledger keeps per task in flight.
//
// Every reader follows the record rules of json_record.h: keys exact, unknown keys skipped, a missing
// required field refuses the whole record, integers without fraction or exponent and in range, and
// the positional (array) form. The readers are plain functions; any task may call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"

namespace quorval::worker {

struct Welcome {
  std::uint32_t protocol = 0;
  std::string device_id;
  std::uint64_t heartbeat_s = 30;
  std::optional<std::string> server_time;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct BotRef {
  std::string id;
  std::string name;
  friend bool operator==(const BotRef&, const BotRef&) = default;
};

// A task leased to this device. `kind` is any text; task_kind_from_word tells the kinds we run.
struct DeviceTask {
  std::string id;
  std::string kind;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> effect_id;
  std::optional<BotRef> bot;
  core::JsonValue payload;
  std::string lease_token;
  std::optional<std::string> lease_expires_at;
  std::uint64_t lease_ttl_s = 75;
  std::optional<std::string> created_at;
};

struct ClaimResponse {
  std::optional<DeviceTask> task;
};

struct LeaseRenewal {
  std::optional<std::string> lease_expires_at;
  bool cancel_requested = false;
};

// `frames` are held as the values they were; each is read as a frame by itself later, so one bad
// element does not refuse the reply.
struct PollResponse {
  std::optional<Welcome> welcome;
  std::vector<core::JsonValue> frames;
  std::uint64_t heartbeat_s = 30;
};

enum class TaskPhase : std::uint8_t { claimed = 0, dispatched = 1, writing = 2 };

enum class TaskKind : std::uint8_t { operator_ = 0, screen_read = 1, document_ocr = 2 };

// "operator", "screen_read", "document_ocr"; nullopt for any other word (compared exactly).
std::optional<TaskKind> task_kind_from_word(std::string_view word) noexcept;
std::string_view task_kind_word(TaskKind kind) noexcept;

inline auto describe_json(std::type_identity<Welcome>) {
  using namespace core;
  return json_record<Welcome>("Welcome", required_field("protocol", &Welcome::protocol),
                              required_field("device_id", &Welcome::device_id),
                              defaulted_field("heartbeat_s", &Welcome::heartbeat_s, std::uint64_t{30}),
                              defaulted_field("server_time", &Welcome::server_time));
}

inline auto describe_json(std::type_identity<BotRef>) {
  using namespace core;
  return json_record<BotRef>("BotRef", required_field("id", &BotRef::id),
                             required_field("name", &BotRef::name));
}

inline auto describe_json(std::type_identity<DeviceTask>) {
  using namespace core;
  using T = DeviceTask;
  return json_record<T>("DeviceTask", required_field("id", &T::id), required_field("kind", &T::kind),
                        defaulted_field("session_id", &T::session_id), defaulted_field("run_id", &T::run_id),
                        defaulted_field("effect_id", &T::effect_id), defaulted_field("bot", &T::bot),
                        defaulted_field("payload", &T::payload),
                        required_field("lease_token", &T::lease_token),
                        defaulted_field("lease_expires_at", &T::lease_expires_at),
                        defaulted_field("lease_ttl_s", &T::lease_ttl_s, std::uint64_t{75}),
                        defaulted_field("created_at", &T::created_at));
}

inline auto describe_json(std::type_identity<ClaimResponse>) {
  using namespace core;
  return json_record<ClaimResponse>("ClaimResponse", defaulted_field("task", &ClaimResponse::task));
}

inline auto describe_json(std::type_identity<LeaseRenewal>) {
  using namespace core;
  return json_record<LeaseRenewal>(
      "LeaseRenewal", defaulted_field("lease_expires_at", &LeaseRenewal::lease_expires_at),
      defaulted_field("cancel_requested", &LeaseRenewal::cancel_requested, false));
}

inline auto describe_json(std::type_identity<PollResponse>) {
  using namespace core;
  return json_record<PollResponse>(
      "PollResponse", defaulted_field("welcome", &PollResponse::welcome),
      defaulted_field("frames", &PollResponse::frames),
      defaulted_field("heartbeat_s", &PollResponse::heartbeat_s, std::uint64_t{30}));
}

inline auto describe_json(std::type_identity<TaskPhase>) {
  return core::json_enum<TaskPhase>("TaskPhase", "claimed", "dispatched", "writing");
}

std::expected<ClaimResponse, core::JsonError> parse_claim_response(const core::JsonValue& value);
std::expected<LeaseRenewal, core::JsonError> parse_lease_renewal(const core::JsonValue& value);
std::expected<PollResponse, core::JsonError> parse_poll_response(const core::JsonValue& value);
// Any value is a report reply; nothing in it is used.
std::expected<core::JsonValue, core::JsonError> parse_report_reply(const core::JsonValue& value);

// A phase from JSON text: the word as a string, or an object whose only key is the word with null.
std::expected<TaskPhase, core::JsonError> deserialize_task_phase(std::string_view text);
std::string_view task_phase_word(TaskPhase phase) noexcept;

// Why the ledger did not open. `wait`: its key cannot be had now (a locked or unreachable keyring, or
// the key missing while sealed rows exist); device work waits and tries again instead of running
// without the ledger.
// `newer_file`: a newer program wrote the ledger; device work stays off, saying so, rather than running
// without the tasks that ledger may hold.
struct LedgerOpenError {
  bool wait = false;
  std::string message;
  bool newer_file = false;
};

}  // namespace quorval::worker
