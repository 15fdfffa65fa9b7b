#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

#include "core/http_client.h"
#include "core/tls.h"
#include "core/websocket_client.h"
#include "support/async_runner.h"
#include "support/test_server.h"

namespace quorval::core {
namespace {

using namespace std::chrono_literals;

// A stand-in service on 127.0.0.1 whose certificate a private authority signed: reachable only
// through the scoped trust, and only at the address it names.
class ScopedTrustTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(set_scoped_trust(std::nullopt)); }

  std::expected<HttpResponse, NetError> get(const std::string& url) {
    auto client = HttpClient::create(runner.executor(), HttpClientOptions{});
    EXPECT_TRUE(client);
    return runner.run((*client)->send(HttpRequest{"GET", url}, 5s));
  }
  bool websocket_opens(const std::string& url) {
    auto ws =
        runner.run(connect_websocket(runner.executor(), nullptr, WebSocketConnectRequest{url, {}, 5s}, {}));
    if (ws) (*ws)->abort();
    return ws.has_value();
  }

  test::TestCertificates certs = test::make_test_certificates();
  test::TestServer server{test::TestServerOptions{certs, 0}};
  test::AsyncRunner runner;
};

TEST_F(ScopedTrustTest, TheAuthorityVouchesOnlyForItsOwnAddress) {
  server.route("GET", "/api/v1/health", test::Route{200, {}, "ok"});
  server.websocket("/api/v1/events", test::WsScript{});
  const std::uint16_t port = server.port();
  struct Case {
    const char* name;
    std::optional<ScopedTrust> trust;
    bool reaches;
  };
  const Case cases[] = {
      {"no scoped trust", std::nullopt, false},
      {"trust for this address", ScopedTrust{"127.0.0.1", port, certs.ca_pem}, true},
      {"trust for another port", ScopedTrust{"127.0.0.1", static_cast<std::uint16_t>(port + 1), certs.ca_pem},
       false},
      {"trust for another host name", ScopedTrust{"localhost", port, certs.ca_pem}, false},
      {"another authority for this address",
       ScopedTrust{"127.0.0.1", port, test::make_test_certificates().ca_pem}, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_scoped_trust(c.trust)) << c.name;
    auto reply = get(server.base_url() + "/api/v1/health");
    EXPECT_EQ(reply.has_value(), c.reaches) << c.name;
    if (reply) {
      EXPECT_EQ(reply->body, "ok") << c.name;
    } else {
      EXPECT_EQ(reply.error().kind, NetErrorKind::tls) << c.name;
    }
    EXPECT_EQ(websocket_opens(server.ws_base_url() + "/api/v1/events"), c.reaches) << c.name;
  }
}

TEST_F(ScopedTrustTest, TextWithoutACertificateIsRefusedAndKeepsThePreviousTrust) {
  ASSERT_TRUE(set_scoped_trust(ScopedTrust{"127.0.0.1", server.port(), certs.ca_pem}));
  for (const char* text : {"", "garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    EXPECT_FALSE(set_scoped_trust(ScopedTrust{"127.0.0.1", server.port(), text})) << text;
  }
  server.route("GET", "/", test::Route{200, {}, "still"});
  auto reply = get(server.base_url() + "/");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "still");
}


// The web engine is told to accept exactly the certificate the scoped authority vouched for.
TEST_F(ScopedTrustTest, HandsOverTheServersOwnCertificateOnlyWhenItsAuthorityVouchesForIt) {
  EXPECT_FALSE(fetch_scoped_certificate(5s)) << "no scoped trust";

  ASSERT_TRUE(set_scoped_trust(ScopedTrust{"127.0.0.1", server.port(), certs.ca_pem}));
  auto got = fetch_scoped_certificate(5s);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->pem, certs.server_cert_pem);
  EXPECT_EQ(got->host, "127.0.0.1");

  ASSERT_TRUE(set_scoped_trust(ScopedTrust{"127.0.0.1", server.port(), test::make_test_certificates().ca_pem}));
  auto other = fetch_scoped_certificate(5s);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, NetErrorKind::tls);

  // A peer that accepts and never answers the handshake is given up on at the deadline.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(set_scoped_trust(ScopedTrust{"127.0.0.1", silent.local_endpoint().port(), certs.ca_pem}));
  auto stalled = fetch_scoped_certificate(300ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, NetErrorKind::timeout);
}

}  // namespace
}  // namespace quorval::core
