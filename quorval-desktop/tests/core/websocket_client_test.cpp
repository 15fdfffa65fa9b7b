#include "core/websocket_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>

#include "fake_extension/peer.hpp"
#include "support/async_runner.h"
#include "support/test_server.h"

namespace quorval::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using test::TestServer;
namespace fx = quorval::fake_extension;
using test::WsClose;
using test::WsReceive;
using test::WsScript;
using test::WsSendBinary;
using test::WsSendPing;
using test::WsSendText;

using Connected = std::expected<std::shared_ptr<WebSocketConnection>, WebSocketConnectError>;

class WebSocketClientTest : public ::testing::Test {
 protected:
  Connected connect(const std::string& url, WebSocketOptions options = {}, HttpHeaders headers = {},
                    std::shared_ptr<asio::ssl::context> tls = nullptr,
                    std::chrono::milliseconds timeout = 5s) {
    options.allow_plain_loopback = true;
    return runner.run(connect_websocket(runner.executor(), std::move(tls),
                                        WebSocketConnectRequest{url, std::move(headers), timeout}, options));
  }
  std::expected<WebSocketMessage, NetError> read(const std::shared_ptr<WebSocketConnection>& ws) {
    return runner.run(ws->read());
  }

  test::AsyncRunner runner;
};

TEST_F(WebSocketClientTest, MessagesFlowBothWaysAndTheCloseCodeReachesTheReader) {
  TestServer server;
  server.websocket("/api/v1/devices/connect",
                   WsScript{.steps = {WsSendText{"hello"}, WsReceive{},
                                      WsSendBinary{std::string("\0\1\2", 3)}, WsClose{4409, "superseded"}}});
  HttpHeaders headers;
  headers.add("Authorization", "Device token-value");
  auto ws = connect(server.ws_base_url() + "/api/v1/devices/connect", {}, headers);
  ASSERT_TRUE(ws.has_value()) << ws.error().error.message;

  auto first = read(*ws);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->kind, WebSocketMessageKind::text);
  EXPECT_EQ(first->data, "hello");
  ASSERT_TRUE(runner.run((*ws)->send_text("hi")).has_value());
  auto second = read(*ws);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, WebSocketMessageKind::binary);
  EXPECT_EQ(second->data, std::string("\0\1\2", 3));
  auto closing = read(*ws);
  ASSERT_TRUE(closing.has_value()) << closing.error().message;
  EXPECT_EQ(closing->kind, WebSocketMessageKind::close);
  EXPECT_EQ(closing->close_code, 4409);
  EXPECT_EQ(closing->close_reason, "superseded");

  ASSERT_TRUE(server.wait_for_ws_received(1, 5s));
  EXPECT_EQ(server.ws_received()[0].data, "hi");
  auto upgrade = server.requests().at(0);
  EXPECT_TRUE(upgrade.websocket);
  bool saw_auth = false;
  for (const auto& [k, v] : upgrade.headers)
    saw_auth = saw_auth || (k == "Authorization" && v == "Device token-value");
  EXPECT_TRUE(saw_auth);
}

// The live-event socket's token travels in its query: another user's loopback listener never
// receives the upgrade request.
TEST_F(WebSocketClientTest, AnotherUsersLoopbackListenerGetsNoUpgradeRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as a second user (setpriv)";
  auto squatter = fx::Squatter::start(QUORVAL_BIN_DIR "/local-squatter", {"listen", "127.0.0.1", "0"},
                                      fx::deadline_in(10s));
  ASSERT_TRUE(squatter);
  const std::string port = squatter->first_line().substr(std::string("listening ").size());
  auto ws = connect("ws://127.0.0.1:" + port + "/api/v1/events?token=secret-token", {}, {}, nullptr, 3s);
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().error.kind, NetErrorKind::connect);
  const std::string heard = squatter->finish(fx::deadline_in(10s));
  EXPECT_EQ(heard.find("data"), std::string::npos) << heard;
}

TEST_F(WebSocketClientTest, CloseFrameWithoutCodeIsReportedAsNoCode) {
  TestServer server;
  server.websocket("/ws", WsScript{.steps = {WsClose{std::nullopt, ""}}});
  auto ws = connect(server.ws_base_url() + "/ws");
  ASSERT_TRUE(ws.has_value());
  auto closing = read(*ws);
  ASSERT_TRUE(closing.has_value()) << closing.error().message;
  EXPECT_EQ(closing->kind, WebSocketMessageKind::close);
  EXPECT_FALSE(closing->close_code.has_value());
}

TEST_F(WebSocketClientTest, RefusedUpgradeShowsStatusHeadersAndBody) {
  TestServer server;
  for (unsigned status : {403u, 404u, 426u, 502u}) {
    server.websocket("/ws", WsScript{.refuse_status = status,
                                     .refuse_headers = {{"X-Why", "policy"}},
                                     .refuse_body = "no upgrade here"});
    auto ws = connect(server.ws_base_url() + "/ws");
    ASSERT_FALSE(ws.has_value()) << status;
    EXPECT_EQ(ws.error().error.kind, NetErrorKind::upgrade_refused);
    ASSERT_TRUE(ws.error().refusal.has_value());
    EXPECT_EQ(ws.error().refusal->status, status);
    EXPECT_EQ(ws.error().refusal->headers.find("x-why"), "policy");
    EXPECT_EQ(ws.error().refusal->body, "no upgrade here");
  }
}

TEST_F(WebSocketClientTest, PlainHttpAnswerWithSwitchButNoUpgradeIsAProtocolError) {
  // A 101 without the upgrade headers is not a refusal with a status: callers fall back differently.
  TestServer server;
  server.websocket("/ws", WsScript{.refuse_status = 101u});
  auto ws = connect(server.ws_base_url() + "/ws");
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().error.kind, NetErrorKind::protocol) << ws.error().error.message;
  EXPECT_FALSE(ws.error().refusal.has_value());
}

TEST_F(WebSocketClientTest, ConnectDeadlineCoversAHeldUpgrade) {
  TestServer server;
  server.websocket("/ws", WsScript{.hold = true});
  auto started = std::chrono::steady_clock::now();
  auto ws = connect(server.ws_base_url() + "/ws", {}, {}, nullptr, 300ms);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().error.kind, NetErrorKind::timeout);
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 5s);
  server.release_held();
}

TEST_F(WebSocketClientTest, MessageLimitIsEnforced) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (auto c : {Case{65536, true}, Case{65537, false}}) {
    TestServer server;
    server.websocket("/ws", WsScript{.steps = {WsSendText{std::string(c.size, 'm')}}});
    WebSocketOptions options;
    options.max_message_bytes = 65536;
    auto ws = connect(server.ws_base_url() + "/ws", options);
    ASSERT_TRUE(ws.has_value());
    auto message = read(*ws);
    EXPECT_EQ(message.has_value(), c.ok) << c.size;
    if (c.ok && message) {
      EXPECT_EQ(message->data.size(), c.size);
    }
    if (!c.ok && !message) {
      EXPECT_EQ(message.error().kind, NetErrorKind::too_large);
    }
  }
}

TEST_F(WebSocketClientTest, OutgoingMessagesAreSplitIntoFramesOfTheLimit) {
  TestServer server;
  server.websocket("/ws", WsScript{.steps = {WsReceive{}}});
  WebSocketOptions options;
  options.max_frame_bytes = 1024;
  auto ws = connect(server.ws_base_url() + "/ws", options);
  ASSERT_TRUE(ws.has_value());
  std::string big(10000, 'f');
  ASSERT_TRUE(runner.run((*ws)->send_text(big)).has_value());
  ASSERT_TRUE(server.wait_for_ws_received(1, 5s));
  EXPECT_EQ(server.ws_received()[0].data, big);
}

TEST_F(WebSocketClientTest, PingsReachTheControlHandlerAndCountAsTraffic) {
  TestServer server;
  server.websocket("/ws", WsScript{.steps = {WsSendPing{"are-you-there"}, WsSendText{"after"}}});
  auto ws = connect(server.ws_base_url() + "/ws");
  ASSERT_TRUE(ws.has_value());
  std::vector<std::string> pings;
  (*ws)->set_control_handler([&](WebSocketControlKind kind, std::string_view payload) {
    if (kind == WebSocketControlKind::ping) pings.emplace_back(payload);
  });
  auto before = (*ws)->last_received();
  auto message = read(*ws);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->data, "after");
  EXPECT_EQ(pings, std::vector<std::string>{"are-you-there"});
  EXPECT_GT((*ws)->last_received(), before);
}

TEST_F(WebSocketClientTest, OneReaderAndConcurrentWritersDoNotInterfere) {
  TestServer server;
  server.websocket("/ws", WsScript{});  // reads and logs until the client leaves
  auto ws = connect(server.ws_base_url() + "/ws");
  ASSERT_TRUE(ws.has_value());
  auto conn = *ws;

  auto reader = runner.start(conn->read());
  auto writer = [conn](char tag) -> asio::awaitable<bool> {
    for (int i = 0; i < 50; ++i) {
      std::string text = std::string(1, tag) + std::to_string(i) + std::string(2000, tag);
      auto op = conn->send_text(std::move(text));
      auto sent = co_await std::move(op);
      if (!sent) co_return false;
    }
    co_return true;
  };
  auto a = runner.start(writer('a'));
  auto b = runner.start(writer('b'));
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  ASSERT_TRUE(server.wait_for_ws_received(100, 10s));
  int next_a = 0, next_b = 0;
  for (const auto& m : server.ws_received()) {
    ASSERT_EQ(m.data.size() - std::to_string(m.data[0] == 'a' ? next_a : next_b).size(), 2001u);
    int& next = m.data[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(m.data.substr(1, std::to_string(next).size()), std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next_a, 50);
  EXPECT_EQ(next_b, 50);

  // Our close completes the pending read with the close handshake's answer.
  ASSERT_TRUE(runner.run(conn->close(1000)).has_value());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto ended = reader.get();
  if (ended) {
    EXPECT_EQ(ended->kind, WebSocketMessageKind::close);
  }
}

TEST_F(WebSocketClientTest, AbortFailsAPendingRead) {
  TestServer server;
  server.websocket("/ws", WsScript{});
  auto ws = connect(server.ws_base_url() + "/ws");
  ASSERT_TRUE(ws.has_value());
  auto reader = runner.start((*ws)->read());
  (*ws)->abort();
  (*ws)->abort();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
}

// A peer that completes the upgrade and then never reads: once the socket buffers are full the send
// fails within its deadline and the connection is dropped (the pending read ends too), instead of
// the sender waiting until the kernel gives up.
TEST_F(WebSocketClientTest, APeerThatNeverReadsFailsTheSendWithinItsDeadline) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::promise<void> release;
  auto released = release.get_future();
  std::thread peer([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::error_code ec;
    ws.accept(ec);
    released.wait();  // holds the connection open, reading nothing
  });
  WebSocketOptions options;
  options.send_timeout = 200ms;
  auto ws = connect("ws://127.0.0.1:" + std::to_string(port) + "/ws", options);
  ASSERT_TRUE(ws.has_value()) << ws.error().error.message;
  auto reader = runner.start((*ws)->read());
  const std::string chunk(60000, 'x');
  std::expected<void, NetError> sent;
  for (int i = 0; i < 2000 && sent; ++i) sent = runner.run((*ws)->send_text(chunk));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, NetErrorKind::timeout);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
  EXPECT_FALSE(runner.run((*ws)->send_text("after")).has_value());
  release.set_value();
  peer.join();
}

TEST_F(WebSocketClientTest, ASilentPeerEndsTheReadWithinTheReadTimeout) {
  TestServer server;
  server.websocket("/ws", WsScript{.steps = {test::WsSilence{}}});
  WebSocketOptions options;
  options.read_timeout = 200ms;
  auto ws = connect(server.ws_base_url() + "/ws", options);
  ASSERT_TRUE(ws.has_value());
  auto reader = runner.start((*ws)->read());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, NetErrorKind::timeout);
}

TEST_F(WebSocketClientTest, PlainWebSocketOnlyToLoopback) {
  WebSocketOptions options;
  auto strict = runner.run(connect_websocket(
      runner.executor(), nullptr, WebSocketConnectRequest{"ws://127.0.0.1:1/ws", {}, 1s}, options));
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().error.kind, NetErrorKind::invalid_url);
  auto remote = connect("ws://example.com/ws");
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().error.kind, NetErrorKind::invalid_url);
}

TEST_F(WebSocketClientTest, SecureWebSocketVerifiesTheServer) {
  auto certs = test::make_test_certificates({"localhost"}, {"127.0.0.1"});
  TestServer server({.tls = certs});
  server.websocket("/relay", WsScript{.steps = {WsSendText{"over tls"}}});

  auto trusted = make_tls_client_context(TlsOptions{.use_system_trust = false, .extra_ca_pem = certs.ca_pem});
  ASSERT_TRUE(trusted.has_value());
  auto ws = connect(server.ws_base_url("localhost") + "/relay", {}, {}, *trusted);
  ASSERT_TRUE(ws.has_value()) << ws.error().error.message;
  auto message = read(*ws);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->data, "over tls");
  EXPECT_EQ(server.requests().at(0).sni, "localhost");

  auto untrusted = make_tls_client_context(TlsOptions{});
  ASSERT_TRUE(untrusted.has_value());
  auto refused = connect(server.ws_base_url("localhost") + "/relay", {}, {}, *untrusted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.kind, NetErrorKind::tls);

  // The system's trust is decoded once per process: every client shares that one context, and a
  // context with trust of its own is never it.
  auto again = make_tls_client_context(TlsOptions{});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), untrusted->get());
  EXPECT_NE(trusted->get(), untrusted->get());
}

}  // namespace
}  // namespace quorval::core
