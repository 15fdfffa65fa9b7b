#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace quorval::core
