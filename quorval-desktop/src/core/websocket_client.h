#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/http_client.h"
#include "core/net_error.h"

namespace quorval::core {

struct WebSocketOptions {
  // Incoming messages (and so frames) larger than this fail the read with `too_large`.
  std::size_t max_message_bytes = 65536;
  // Outgoing messages are split into frames of at most this many bytes.
  std::size_t max_frame_bytes = 65536;
  std::size_t read_buffer_bytes = 131072;
  bool allow_plain_loopback = false;  // ws:// only to loopback hosts
  bool tcp_no_delay = false;          // keep Nagle's algorithm unless asked
  // A send (data, ping, close) that has not reached the socket within this long drops the
  // connection: a peer that stops reading never holds a sender, nor the reader, for longer.
  std::chrono::milliseconds send_timeout{30000};
  // When set, a connection on which nothing (data, ping, pong) arrives for this long is dropped and
  // its pending read fails with `timeout`.
  std::optional<std::chrono::milliseconds> read_timeout;
};

struct WebSocketConnectRequest {
  std::string url;      // wss://, or ws:// to a loopback host when allowed
  HttpHeaders headers;  // extra upgrade request fields (Authorization…); values are never logged
  std::chrono::milliseconds timeout{15000};  // covers resolve, connect, TLS and the upgrade
};

// The server's answer to an upgrade it did not accept (status other than 101).
struct UpgradeRefusal {
  unsigned status = 0;
  HttpHeaders headers;
  std::string body;
};

// Why a connection could not be opened. `error.kind` is `upgrade_refused` when `refusal` holds the
// server's response, and `protocol` when a 101 came back with missing or wrong upgrade headers.
struct WebSocketConnectError {
  NetError error;
  std::optional<UpgradeRefusal> refusal;
};

enum class WebSocketMessageKind { text, binary, close };

struct WebSocketMessage {
  WebSocketMessageKind kind = WebSocketMessageKind::text;
  std::string data;  // payload of a text or binary message
  // For `close`: the peer's close code, nullopt when its close frame carried none.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

enum class WebSocketControlKind { ping, pong };

class WebSocketConnection;

// Opens a WebSocket. TLS connections verify the certificate and host name and send SNI.
boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, WebSocketConnectError>>
connect_websocket(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls,
                  WebSocketConnectRequest request, WebSocketOptions options);

// An open WebSocket.
//
// Ownership and threads: one reader coroutine may call `read` while any other coroutines call the
// send operations; sends are serialised among themselves and each completes only once its message
// has been handed to the socket. All stream work runs on the connection's own strand.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The next data message, or the peer's close (kind `close`, after which the connection is done).
  // Pings are answered with pongs automatically; pings and pongs reach the control handler.
  // End of stream, a reset, a protocol violation or an oversized message are errors.
  virtual boost::asio::awaitable<std::expected<WebSocketMessage, NetError>> read() = 0;

  // A send that does not reach the socket within the send timeout fails with `timeout` and drops the
  // connection (pending and later operations fail).
  virtual boost::asio::awaitable<std::expected<void, NetError>> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<std::expected<void, NetError>> send_binary(std::string data) = 0;
  virtual boost::asio::awaitable<std::expected<void, NetError>> ping(std::string payload = {}) = 0;
  // Sends a close frame (nullopt: one without a code) and waits, a few seconds at most, for the
  // close handshake; a `read` running at the same time completes with the peer's close.
  virtual boost::asio::awaitable<std::expected<void, NetError>> close(std::optional<std::uint16_t> code,
                                                                      std::string reason = {}) = 0;
  // Drops the connection at once without a close frame; pending operations fail. Safe from any
  // thread and more than once.
  virtual void abort() = 0;

  // Called on the strand for every ping or pong that arrives, while a `read` is pending. Set it
  // before the first read.
  virtual void set_control_handler(
      std::function<void(WebSocketControlKind, std::string_view payload)> handler) = 0;

  // When anything (data, ping, pong, close) last arrived.
  std::chrono::steady_clock::time_point last_received() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_received_.load(std::memory_order_relaxed)));
  }

 protected:
  void mark_received() {
    last_received_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_received_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
};

}  // namespace quorval::core
