#pragma once

// The WebSocket of the gateway link, as the link uses it. An implementation is built with the
// gateway settings: messages and frames of at most 65536 bytes, a read buffer and a write buffer of
// 131072 bytes, every send complete only once flushed, Nagle's algorithm left on, and an upgrade
// request with no further headers.
//
// Threading: the link reads from a reader task of its own that runs on the link's strand, so at most
// one read and one send are in flight at once and never on two threads at the same time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "worker/link_types.h"

namespace quorval::worker {

struct GatewayMessage {
  enum class Kind : std::uint8_t { text, binary, close };
  Kind kind = Kind::text;
  std::string data;                         // text or binary payload
  std::optional<std::uint16_t> close_code;  // a close frame's code, none when it had none
};

enum class GatewayReadError : std::uint8_t {
  ended,     // the stream ended without a close frame
  failed,    // a socket or protocol error
  too_large  // a message or frame over the limit
};

class GatewaySocket {
 public:
  virtual ~GatewaySocket() = default;
  // The next whole message or close frame.
  virtual boost::asio::awaitable<std::expected<GatewayMessage, GatewayReadError>> read() = 0;
  // One text message; true once flushed, false when the send failed.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // One close frame with code 1000 and an empty reason; a failure to send it is ignored.
  virtual boost::asio::awaitable<void> close_normal() = 0;
  // Called for every ping and pong received (they count as traffic); set before the first read.
  virtual void set_control_observer(std::function<void()> observer) = 0;
};

class GatewayConnector {
 public:
  virtual ~GatewayConnector() = default;
  // Connection, TLS handshake and upgrade. An HTTP answer other than the switch gives unavailable for
  // 404 and fallback_long_poll for any other status; a WebSocket protocol error during the upgrade
  // gives fallback_long_poll; every other failure unreachable. The caller bounds it by 15 s.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<GatewaySocket>, LinkEndReason>> connect(
      std::string url) = 0;
};

}  // namespace quorval::worker
