#pragma once

// Bridge frames on the loopback connection and the bridge's own messages: the hello the host sends
// first, the ready reply, and the extension's bridge events.
//
// The reader and the writer report and do nothing else: they neither close the connection nor log.
// After a reader failure the position in the stream is undefined; the connection is not read again.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <quorval/bridge_frame.hpp>

#include "core/json_value.h"

namespace quorval::chrome_extension {

inline constexpr int kBridgeProtocol = 1;
// Levels of nested arrays and objects a payload may hold: the host's limit, from the one shared header.
inline constexpr std::size_t kBridgeMaxDepth = bridge_frame::kMaxNestingDepth;

inline constexpr std::string_view kExtensionDisconnected = "Extension disconnected";
inline constexpr std::string_view kInvalidMessageSize = "Invalid extension message size";
inline constexpr std::string_view kInvalidMessage = "Invalid extension message";
// A well-formed frame holding a number beyond the double range, which the host's check passes: that
// frame alone is refused, the connection stays.
inline constexpr std::string_view kUnreadableNumber = "Extension message with a number out of range";
inline constexpr std::string_view kInvalidBridgeCommand = "Invalid bridge command";
inline constexpr std::string_view kCommandTooLarge = "Bridge command exceeds size limit";

// The largest hello a connection may announce before it has proved who it is. The host's hello is an
// extension id and a token of at most 200 bytes; a peer that has not authenticated never makes us
// hold more than this.
inline constexpr std::uint32_t kMaxHelloBytes = 4096;

// One frame: the 4-byte length (refused outside 1..`max_length` before anything is allocated), then
// the payload parsed as exactly one JSON value. Suspends while bytes are missing.
boost::asio::awaitable<std::expected<core::JsonValue, std::string>> read_extension_message(
    boost::asio::ip::tcp::socket& socket, std::uint32_t max_length = 900000);

// The payload check of the reader: one JSON value, white space after it allowed.
std::expected<core::JsonValue, std::string> parse_extension_payload(std::string payload);

// The bytes of one frame for `value`: compact JSON with sorted keys behind its length.
std::expected<std::string, std::string> encode_extension_message(const core::JsonValue& value);

// Writes `value` as exactly one frame; nothing is written when it cannot be encoded.
boost::asio::awaitable<std::expected<void, std::string>> write_extension_message(
    boost::asio::ip::tcp::socket& socket, const core::JsonValue& value);
// Writes the bytes of one frame made by encode_extension_message.
boost::asio::awaitable<std::expected<void, std::string>> write_extension_frame(
    boost::asio::ip::tcp::socket& socket, const std::string& bytes);

// {"protocol":1,"type":"quorval.bridge.ready"}
core::JsonValue bridge_ready_message();

// Why a connection that passed its hello was not admitted.
enum class BridgeRefusal {
  another_connection,  // another connection is live (the extension in a second profile)
  not_accepting,       // the bridge admits no connection now (several profiles, or a restart under way)
};

// {"message", "reason", "type": "quorval.bridge.refused"}: written to the refused peer before it is
// closed, so the extension can tell a refusal from a bridge that is gone and wait longer.
core::JsonValue bridge_refusal_message(BridgeRefusal why);

// The hello of a new connection: `protocol` the integer 1, then `extension_id` and `token` equal,
// byte for byte, to the bridge's (the token compared in constant time). Other keys are ignored.
bool check_bridge_hello(const core::JsonValue& hello, std::string_view extension_id, std::string_view token);

struct BridgeEvent {
  enum class Kind { lease_expired, stop_all };
  Kind kind;
  // For lease_expired; only strings count.
  std::optional<std::string> task_id;
  std::optional<std::string> generation;
};

// A frame without a request identity (no `id`, or null) whose `type` is "quorval.bridge.event" and
// whose `event` is one the bridge knows. Whether the frame's `id` names a pending command is the
// caller's to check first.
std::optional<BridgeEvent> parse_bridge_event(const core::JsonValue& frame);

// The `id` of a frame when it is a string.
const std::string* request_identity(const core::JsonValue& frame);

}  // namespace quorval::chrome_extension
