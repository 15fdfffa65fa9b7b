// Device API requests against a real loopback server: the header, the body, the status classes.

#include <gtest/gtest.h>

#include "link_harness.h"
#include "support/test_server.h"
#include "worker/device_api.h"
#include "worker/device_records.h"

namespace quorval::worker {
namespace {

using namespace testing;

struct DeviceApiTest : ::testing::Test {
  test::TestServer server;
  LinkHarness h{std::make_shared<core::SystemClock>()};
  std::shared_ptr<const Stored> cred = test::local_credential(server.base_url(), "dev-1", "tok-1");

  std::expected<PollResponse, DeviceError> poll(bool allow_local = true, core::Duration timeout = 5s) {
    return must_finish(h.rt, post_device_request(*h.http, allow_local, *cred, {"poll"},
                                                 core::JsonValue::object(), timeout, parse_poll_response));
  }
};

TEST_F(DeviceApiTest, SendsOnePostWithTheDeviceTokenAndJsonBody) {
  server.route("POST", "/api/v1/devices/dev-1/tasks/a%2Fb/heartbeat",
               {200, {}, R"({"cancel_requested":true})"});
  core::JsonValue body = core::JsonValue::object();
  body.set("lease_token", "L");
  auto r = must_finish(h.rt, post_device_request(*h.http, true, *cred, {"dev-1", "tasks", "a/b", "heartbeat"},
                                                 body, 5s, parse_lease_renewal));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->cancel_requested);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"lease_token":"L"})");
  auto header = [&](std::string_view name) -> std::string {
    for (const auto& [k, v] : reqs[0].headers) {
      if (k == name) return v;
    }
    return "<none>";
  };
  EXPECT_EQ(header("Authorization"), "Device tok-1");
  EXPECT_EQ(header("Content-Type"), "application/json");
}

TEST_F(DeviceApiTest, StatusesFallIntoTheirClasses) {
  using K = DeviceError::Kind;
  struct Case {
    test::Route route;
    DeviceError error;
    const char* text;
  };
  const Case cases[] = {
      {{200, {}, ""}, {K::ServerError, 200}, "server error 200"},
      {{200, {}, "not json"}, {K::ServerError, 200}, "server error 200"},
      {{200, {}, R"({"frames":null})"}, {K::ServerError, 200}, "server error 200"},
      {{302, {{"Location", "https://elsewhere.example/"}}, ""}, {K::ServerError, 302}, "server error 302"},
      {{401, {}, ""}, {K::CredentialRejected, 0}, "device credential rejected"},
      {{403, {}, ""}, {K::Forbidden, 0}, "device access forbidden"},
      {{404, {}, ""}, {K::NotFound, 0}, "device endpoint not found"},
      {{409, {}, ""}, {K::LeaseLost, 0}, "device lease lost"},
      {{426, {}, ""}, {K::ProtocolUnsupported, 0}, "device protocol unsupported"},
      {{503, {}, "{}"}, {K::ServerError, 503}, "server error 503"},
      {{200, {}, "", {}, false, true}, {K::NetworkUnavailable, 0}, "network unavailable"},
  };
  for (const auto& c : cases) {
    server.route("POST", "/api/v1/devices/poll", c.route);
    auto r = poll();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  server.route("POST", "/api/v1/devices/poll", {200, {}, R"({"frames":[{"type":"hb"}]})"});
  auto ok = poll();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->frames.size(), 1u);
}

TEST_F(DeviceApiTest, TimeOutGivesNetworkUnavailable) {
  server.route("POST", "/api/v1/devices/poll", {200, {}, "{}", {}, true});
  auto r = poll(true, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DeviceError::Kind::NetworkUnavailable);
  server.release_held();
}

TEST_F(DeviceApiTest, RefusedAddressSendsNothing) {
  server.route("POST", "/api/v1/devices/poll", {200, {}, "{}"});
  auto r = poll(/*allow_local=*/false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DeviceError::Kind::Forbidden);
  EXPECT_TRUE(server.requests().empty());
}

// A proxy cuts the kept connection as the next request arrives on it: a claim and a heartbeat, which
// the service takes twice as once, go again on a new connection and are answered; a report is sent
// once, and fails if the cut met it (on a connection used a moment ago; an older one is not taken).
TEST_F(DeviceApiTest, OnlyRequestsTheServiceTakesTwiceAsOnceAreSentAgainAfterACut) {
  test::TestServer proxy({.keep_alive = true});
  proxy.route("POST", "/api/v1/devices/dev-1/tasks/claim",
              {.status = 200, .body = "{}", .drop_if_reused = true});
  proxy.route("POST", "/api/v1/devices/dev-1/tasks/t1/heartbeat",
              {.status = 200, .body = R"({"cancel_requested":false})", .drop_if_reused = true});
  proxy.route("POST", "/api/v1/devices/dev-1/tasks/t1/complete",
              {.status = 200, .body = "{}", .drop_if_reused = true});
  auto at_proxy = test::local_credential(proxy.base_url(), "dev-1", "tok-1");
  auto post = [&](std::vector<std::string> segments, DeviceResend resend) {
    return must_finish(
        h.rt, post_device_json(*h.http, true, *at_proxy, segments, core::JsonValue::object(), 5s, resend));
  };
  ASSERT_TRUE(post({"dev-1", "tasks", "claim"}, DeviceResend::safe));  // opens the connection the cuts meet
  struct Case {
    std::vector<std::string> segments;
    DeviceResend resend;
    bool repeated;
  };
  for (const auto& c : {Case{{"dev-1", "tasks", "claim"}, DeviceResend::safe, true},
                        Case{{"dev-1", "tasks", "t1", "heartbeat"}, DeviceResend::safe, true},
                        Case{{"dev-1", "tasks", "t1", "complete"}, DeviceResend::unsafe, false}}) {
    const auto before = proxy.requests().size();
    auto r = post(c.segments, c.resend);
    auto log = proxy.requests();
    ASSERT_EQ(log.size() - before, c.repeated ? 2u : 1u) << c.segments.back();
    // Answered exactly when the service saw it; a repeat only after the cut.
    EXPECT_EQ(r.has_value(), !log.back().dropped) << c.segments.back();
    if (c.repeated) {
      EXPECT_TRUE(log[before].dropped) << c.segments.back();
      EXPECT_TRUE(r.has_value()) << c.segments.back();
    }
  }
}

}  // namespace
}  // namespace quorval::worker
