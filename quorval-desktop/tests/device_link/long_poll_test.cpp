// Long polling where the WebSocket upgrade is refused, against a real loopback device service.

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/logging_capture.h"
#include "link_harness.h"
#include "support/device_service.h"
#include "worker/long_poll.h"

namespace quorval::worker {
namespace {

using namespace testing;

const char* kWelcomeReply = R"({"welcome":{"protocol":1,"device_id":"dev-1","heartbeat_s":30},"frames":[]})";

struct LongPollTest : ::testing::Test {
  test::DeviceService service;

  // The upgrade is refused; an opening poll is welcomed; a long poll is held; a flush poll answered.
  void standard_service() {
    service.on_request([](const test::RecordedRequest& r) -> test::DeviceAnswer {
      if (r.websocket) return {403, "no upgrades here"};
      auto body = core::parse_json(r.body);
      if (!body) return {400, ""};
      if (!body->find("hello")->is_null()) return {200, kWelcomeReply};
      if (body->find("wait_s")->as_unsigned_integer() == 25) return {200, "", true};
      return {200, R"({"frames":[]})"};
    });
  }
  std::vector<test::RecordedRequest> polls() {
    std::vector<test::RecordedRequest> out;
    for (auto& r : service.requests()) {
      if (!r.websocket) out.push_back(r);
    }
    return out;
  }
  bool wait_polls(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (polls().size() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      service.wait_for_requests(service.requests().size() + 1, 20ms);
    }
    return true;
  }
};

TEST_F(LongPollTest, FallsBackOpensWithHelloThenLongPollsAndFlushesAtOnce) {
  core::LogCapture logs;  // every logger
  standard_service();
  LinkHarness h(std::make_shared<core::SystemClock>());
  h.worker.push_client_frame(client::Capabilities{{"document.ocr"}});
  h.worker.set_credential(test::local_credential(service.base_url()));
  h.start_gateway();

  ASSERT_TRUE(service.wait_for_held(1, kDeadline));
  auto welcomes = h.worker.welcomes();
  ASSERT_EQ(welcomes.size(), 1u);
  EXPECT_EQ(welcomes[0].transport, Transport::long_poll);
  // The upgrade answered 403 went on over long polling in the same cycle.
  EXPECT_TRUE(service.requests().at(0).websocket);
  EXPECT_EQ(h.worker.connecting_count(), 1u);
  EXPECT_TRUE(h.worker.link_states().empty());
  auto p = polls();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0].target, "/api/v1/devices/poll");
  EXPECT_EQ(
      p[0].body,
      R"({"frames":[{"capabilities":["document.ocr"],"type":"capabilities"}],"hello":{"app_version":"26.163.0",)"
      R"("capabilities":[],"platform":"windows","protocol":1,"state":{"paused":false,"recovering":[],"running":[]}},)"
      R"("protocol":1,"wait_s":0})");
  EXPECT_EQ(p[1].body, R"({"frames":[],"hello":null,"protocol":1,"wait_s":25})");

  // A frame queued while the long poll is outstanding goes out at once in a flush poll.
  h.worker.push_client_frame(client::Event{"stop_all", "chrome"});
  ASSERT_TRUE(wait_polls(3));
  EXPECT_EQ(
      polls()[2].body,
      R"({"frames":[{"name":"stop_all","source":"chrome","type":"event"}],"hello":null,"protocol":1,"wait_s":0})");
  EXPECT_EQ(service.held_count(), 1u);

  // The long poll's reply is still handled, and the next long poll follows.
  service.release_held({200, R"({"frames":[{"type":"notify","title":"T"},7,{"type":"hb"}]})"});
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.frames().size() >= 2; }));
  EXPECT_TRUE(std::holds_alternative<NotifyFrame>(h.worker.frames()[0]));
  ASSERT_TRUE(service.wait_for_held(1, kDeadline));

  // A 409 sends the opening poll again with the hello.
  std::size_t before = polls().size();
  service.release_held({409, ""});
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.welcomes().size() >= 2; }));
  ASSERT_TRUE(service.wait_for_held(1, kDeadline));
  auto reopened = core::parse_json(polls().at(before).body);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->find("hello")->is_null());
  EXPECT_EQ(h.worker.connecting_count(), 1u);

  // A 403 on any poll is a revocation.
  service.release_held({403, ""});
  ASSERT_TRUE(h.worker.wait_until([&] { return !h.worker.removals().empty(); }));
  EXPECT_EQ(h.worker.stops().at(0).reason, LeaseSignal::signed_out);
  EXPECT_TRUE(h.stop_gateway());
  for (const char* secret : {"tok-secret", "stop_all", "document.ocr", "notify"}) {
    EXPECT_FALSE(logs.contains(secret)) << secret;
  }
}

TEST_F(LongPollTest, HeartbeatFlushesAndAnUnansweredLongPollEndsTheLink) {
  standard_service();
  // 50 times real speed: the heartbeat at 30 s comes after 0.6 s, the long poll's 40 s after 0.8 s.
  LinkHarness h(std::make_shared<core::ScaledClock>(50.0));
  h.worker.set_counts({3, 1, true});
  auto cred = test::local_credential(service.base_url());
  h.worker.set_credential(cred);
  auto outcome =
      must_finish(h.rt, run_long_poll_link(h.worker, cred, h.worker.worker_generation().current()));
  EXPECT_EQ(outcome, (LinkOutcome{LinkEndReason::unreachable, true}));
  auto p = polls();
  ASSERT_EQ(p.size(), 3u);  // opening, long, heartbeat flush
  EXPECT_EQ(
      p[2].body,
      R"({"frames":[{"paused":true,"queue":1,"running":3,"type":"hb"}],"hello":null,"protocol":1,"wait_s":0})");
}

TEST_F(LongPollTest, OpeningPollFailures) {
  struct Case {
    test::DeviceAnswer answer;
    LinkEndReason reason;
  };
  const Case cases[] = {
      {{200, R"({"frames":[]})"}, LinkEndReason::unreachable},
      {{200, R"({"welcome":{"protocol":1,"device_id":"dev-2"}})"}, LinkEndReason::unauthorized},
      {{200, R"({"welcome":{"protocol":2,"device_id":"dev-1"}})"}, LinkEndReason::upgrade_required},
      {{200, R"({"welcome":{"protocol":1,"device_id":"dev-1"},"frames":[{"type":"revoked"}]})"},
       LinkEndReason::revoked},
      {{409, ""}, LinkEndReason::unreachable},
      {{401, ""}, LinkEndReason::unauthorized},
      {{403, ""}, LinkEndReason::revoked},
      {{404, ""}, LinkEndReason::unavailable},
      {{426, ""}, LinkEndReason::upgrade_required},
      {{500, ""}, LinkEndReason::unreachable},
  };
  for (const auto& c : cases) {
    service.on_request([a = c.answer](const test::RecordedRequest&) { return a; });
    LinkHarness h(std::make_shared<core::SystemClock>());
    auto cred = test::local_credential(service.base_url());
    h.worker.set_credential(cred);
    h.worker.push_client_frame(client::Hb{});
    h.worker.push_client_frame(client::Event{"stop_all", "tray"});
    auto r = must_finish(h.rt, send_hello_poll(h.worker, *cred));
    ASSERT_FALSE(r) << c.answer.status << " " << c.answer.body;
    EXPECT_EQ(r.error(), c.reason) << c.answer.status << " " << c.answer.body;
    if (c.answer.status != 200) {
      // A failed poll keeps only its event frames queued.
      auto left = h.worker.take_client_frames();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(is_event_frame(left[0]));
    }
  }
}

}  // namespace
}  // namespace quorval::worker
