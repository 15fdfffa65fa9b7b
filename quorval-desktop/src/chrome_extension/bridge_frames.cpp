#include "chrome_extension/bridge_frames.h"

#include <array>
#include <quorval/bridge_frame.hpp>
#include <quorval/lone_surrogate.hpp>
#include <tuple>

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quorval::chrome_extension {

namespace asio = boost::asio;
namespace frame = quorval::bridge_frame;

asio::awaitable<std::expected<core::JsonValue, std::string>> read_extension_message(
    asio::ip::tcp::socket& socket, std::uint32_t max_length) {
  frame::Header header{};
  auto head = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(head)) co_return std::unexpected(std::string(kExtensionDisconnected));
  const std::uint32_t length = frame::decode_length(header);
  // Checked before the buffer exists: a peer never makes us allocate more than one frame's limit.
  if (!frame::is_valid_length(length) || length > max_length)
    co_return std::unexpected(std::string(kInvalidMessageSize));
  std::string payload(length, '\0');
  auto body = co_await asio::async_read(socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(body)) co_return std::unexpected(std::string(kExtensionDisconnected));
  co_return parse_extension_payload(std::move(payload));
}

std::expected<core::JsonValue, std::string> parse_extension_payload(std::string payload) {
  // The host's check reads a lone surrogate escape as U+FFFD; so does this reader, or a frame the host
  // passed would end the connection here.
  lone_surrogate::replace_lone_escapes(payload);
  auto value = core::parse_json(payload, {core::JsonKeys::sorted_last_wins, kBridgeMaxDepth});
  if (!value) {
    return std::unexpected(std::string(value.error().number_out_of_range ? kUnreadableNumber : kInvalidMessage));
  }
  return std::move(*value);
}

std::expected<std::string, std::string> encode_extension_message(const core::JsonValue& value) {
  auto text = value.is_canonical() ? core::write_json(value) : core::write_json(value.canonical());
  if (!text) return std::unexpected(std::string(kInvalidBridgeCommand));
  auto bytes = frame::encode_frame(*text);
  if (!bytes) return std::unexpected(std::string(kCommandTooLarge));
  return std::move(*bytes);
}

asio::awaitable<std::expected<void, std::string>> write_extension_message(asio::ip::tcp::socket& socket,
                                                                          const core::JsonValue& value) {
  auto bytes = encode_extension_message(value);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto writing = write_extension_frame(socket, *bytes);
  co_return co_await std::move(writing);
}

asio::awaitable<std::expected<void, std::string>> write_extension_frame(asio::ip::tcp::socket& socket,
                                                                        const std::string& bytes) {
  // Header and payload leave in one write, so a small frame never waits for a delayed ACK.
  auto written = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(written) || std::get<1>(written) != bytes.size())
    co_return std::unexpected(std::string(kExtensionDisconnected));
  co_return std::expected<void, std::string>{};
}

core::JsonValue bridge_refusal_message(BridgeRefusal why) {
  auto refusal = core::JsonValue::object();
  refusal.set("type", "quorval.bridge.refused");
  if (why == BridgeRefusal::another_connection) {
    refusal.set("reason", "another_connection");
    refusal.set("message", "Quorval desktop is already connected to Quorval in another Chrome profile.");
  } else {
    refusal.set("reason", "not_accepting");
    refusal.set("message",
                "Quorval desktop is not accepting this Chrome profile. Keep the extension enabled in one "
                "profile only.");
  }
  return refusal;
}

core::JsonValue bridge_ready_message() {
  auto ready = core::JsonValue::object();
  ready.set("type", "quorval.bridge.ready");
  ready.set("protocol", kBridgeProtocol);
  return ready;
}

bool check_bridge_hello(const core::JsonValue& hello, std::string_view extension_id, std::string_view token) {
  if (!hello.is_object()) return false;
  const auto* protocol = hello.find("protocol");
  if (!protocol || !protocol->is_integer() || protocol->is_negative_integer() ||
      protocol->as_unsigned_integer() != static_cast<std::uint64_t>(kBridgeProtocol))
    return false;
  const auto* id = hello.find("extension_id");
  if (!id || !id->is_string() || id->as_string() != extension_id) return false;
  const auto* given = hello.find("token");
  if (!given || !given->is_string() || given->as_string().size() != token.size()) return false;
  // The length is fixed and public; the content is compared without an early exit.
  return token.empty() || sodium_memcmp(given->as_string().data(), token.data(), token.size()) == 0;
}

const std::string* request_identity(const core::JsonValue& frame) {
  const auto* id = frame.find("id");
  return id && id->is_string() ? &id->as_string() : nullptr;
}

std::optional<BridgeEvent> parse_bridge_event(const core::JsonValue& frame) {
  if (!frame.is_object()) return std::nullopt;
  if (const auto* id = frame.find("id"); id && !id->is_null()) return std::nullopt;
  const auto* type = frame.find("type");
  if (!type || !type->is_string() || type->as_string() != "quorval.bridge.event") return std::nullopt;
  const auto* event = frame.find("event");
  if (!event || !event->is_string()) return std::nullopt;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = frame.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  if (event->as_string() == "lease_expired")
    return BridgeEvent{BridgeEvent::Kind::lease_expired, text("task_id"), text("generation")};
  if (event->as_string() == "stop_all") return BridgeEvent{BridgeEvent::Kind::stop_all, {}, {}};
  return std::nullopt;
}

}  // namespace quorval::chrome_extension
