#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "test_certificates.h"

namespace quorval::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One received HTTP request (also the upgrade request of a WebSocket session).
struct RecordedRequest {
  std::string method;
  std::string target;
  Fields headers;
  std::string body;
  std::string sni;  // server name the client sent; empty over plain TCP or without SNI
  bool websocket = false;
  std::size_t connection = 0;  // which connection carried it, counted from 1 in order of acceptance
  bool dropped = false;        // its route closed the connection instead of answering
};

// A scripted answer to a route.
struct Route {
  unsigned status = 200;
  Fields headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hold = false;                   // answer only after release_held() (or never, until stop)
  bool drop = false;                   // close the connection instead of answering
  // Close instead of answering when the request came on a connection that had served one already
  // (a server that closed an idle connection just as the client sent on it).
  bool drop_if_reused = false;
};

// Steps of a WebSocket session after the upgrade.
struct WsSendText {
  std::string text;
};
struct WsSendBinary {
  std::string data;
};
struct WsSendPing {
  std::string payload;
};
struct WsClose {
  std::optional<std::uint16_t> code;  // nullopt: a close frame without a code
  std::string reason;
};
struct WsReceive {};  // wait for one message from the client and log it
struct WsSilence {};  // stay open, reading and logging, without sending, until the peer leaves or stop
struct WsDrop {};     // close the TCP connection without a close frame
struct WsDeaf {};   // stay open taking bytes but reading no frame (no ping is answered) until the peer leaves
struct WsStall {};  // stay open reading nothing at all, so the peer's sends fill the buffers, until stop
using WsStep = std::variant<WsSendText, WsSendBinary, WsSendPing, WsClose, WsReceive, WsSilence, WsDrop,
                            WsDeaf, WsStall>;

struct WsScript {
  std::optional<unsigned> refuse_status;  // answer the upgrade with this status instead of 101
  Fields refuse_headers;
  std::string refuse_body;
  bool hold = false;  // answer the upgrade only after release_held()
  std::vector<WsStep> steps;
  std::size_t max_message_bytes = 16 * 1024 * 1024;  // limit on what the server reads
};

struct WsReceived {
  std::string target;
  bool text = true;
  std::string data;
};

struct TestServerOptions {
  std::optional<TestCertificates> tls;  // serve TLS with this certificate; plain TCP otherwise
  std::uint16_t port = 0;               // 0: any free port
  // Keep connections open for further requests (HTTP/1.1 keep-alive); otherwise every answer
  // closes its connection.
  bool keep_alive = false;
  // With keep-alive: close a connection that waited this long for its next request (0: never).
  std::chrono::milliseconds idle_close{0};
};

// An in-process HTTP and WebSocket server on 127.0.0.1 with a random port, running its own
// io_context on its own thread. Routes are matched by method and path (target without query);
// unknown routes answer 404. All methods are safe from any thread.
class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" or "http://…"; `host` replaces 127.0.0.1 (for example "localhost").
  std::string base_url(const std::string& host = "127.0.0.1") const;
  std::string ws_base_url(const std::string& host = "127.0.0.1") const;

  void route(const std::string& method, const std::string& path, Route route);
  void websocket(const std::string& path, WsScript script);
  void release_held();

  std::vector<RecordedRequest> requests() const;
  std::vector<WsReceived> ws_received() const;
  // Waits until at least `count` requests were logged; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_ws_received(std::size_t count, std::chrono::milliseconds timeout) const;
  // The close frames clients sent, in order of arrival.
  std::vector<WsClose> ws_closes() const;
  bool wait_for_ws_closes(std::size_t count, std::chrono::milliseconds timeout) const;
  // Number of connections the server has seen end (any way).
  std::size_t closed_connections() const;
  // Number of connections accepted.
  std::size_t accepted_connections() const;
  bool wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorval::test
