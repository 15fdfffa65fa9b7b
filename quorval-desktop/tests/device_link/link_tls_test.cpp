// The link's own network clients verify the service's certificate on every connection.

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "link_harness.h"
#include "support/test_server.h"
#include "worker/link_net.h"

namespace quorval::worker {
namespace {

using namespace testing;


TEST(LinkTls, TheLinksClientsRefuseACertificateTheyCannotVerify) {
  const auto certs = test::make_test_certificates({"localhost"}, {"127.0.0.1"});
  const auto other_name = test::make_test_certificates({"other.example"}, {});
  struct Case {
    const char* name;
    const test::TestCertificates& served;
    bool trust_test_ca;
    bool accepted;
  };
  const Case cases[] = {
      {"trusted", certs, true, true},
      {"signed by an unknown CA", certs, false, false},
      {"issued for another name", other_name, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestServer server({.tls = c.served});
    server.route("POST", kPollPath, {200, {}, R"({"frames":[]})"});
    server.websocket(kConnectPath, test::WsScript{.steps = {test::WsSilence{}}});
    auto clock = std::make_shared<core::SystemClock>();
    core::Runtime rt(core::Runtime::Options{.worker_threads = 2, .blocking_threads = 1, .clock = clock});
    core::TlsOptions tls;
    if (c.trust_test_ca) {
      tls.use_system_trust = false;
      tls.extra_ca_pem = c.served.ca_pem;
    }

    auto http = make_device_http_client(rt.executor(), *clock, false, tls);
    ASSERT_TRUE(http);
    DeviceHttpRequest request;
    request.url = server.base_url("localhost") + kPollPath;
    request.headers = {{"Authorization", "Device tok-secret"}};
    request.body = "{}";
    request.timeout = 5s;
    auto posted = must_finish(rt, (*http)->post(std::move(request)));
    EXPECT_EQ(posted.has_value(), c.accepted);
    if (posted) {
      EXPECT_EQ(posted->status, 200);
    } else {
      EXPECT_EQ(posted.error(), DeviceHttpFailure::no_response);
    }

    NetGatewayConnector connector(rt.executor(), core::make_tls_client_context(tls).value(), false);
    auto socket =
        must_finish(rt, connect_gateway(connector, *clock, server.ws_base_url("localhost") + kConnectPath));
    EXPECT_EQ(socket.has_value(), c.accepted);
    if (!socket) {
      EXPECT_EQ(socket.error(), LinkEndReason::unreachable);
    }
    socket = std::unexpected(LinkEndReason::unreachable);  // drops the connection

    // A refused handshake ends before any request, so the token never left.
    EXPECT_EQ(server.requests().size(), c.accepted ? 2u : 0u);
  }
}

}  // namespace
}  // namespace quorval::worker
