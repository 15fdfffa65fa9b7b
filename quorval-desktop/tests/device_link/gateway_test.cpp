// The gateway link against a real WebSocket server on 127.0.0.1, time injected.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/logging_capture.h"

#include "link_harness.h"
#include "support/eventually.h"
#include "support/test_server.h"
#include "worker/gateway.h"

namespace quorval::worker {
namespace {

using namespace testing;
using test::WsClose;
using test::WsReceive;
using test::WsScript;
using test::WsSendPing;
using test::WsSendText;
using test::WsSilence;
using test::WsStall;

constexpr const char* kUnreachableText = "Can't reach Quorval right now. Reconnecting\u2026";

struct GatewayTest : ::testing::Test {
  test::TestServer server;

  std::shared_ptr<const Stored> cred() { return test::local_credential(server.base_url()); }
  std::string ws_url() { return server.ws_base_url() + kConnectPath; }

  // One link served directly, without the cycle around it.
  LinkOutcome serve_once(LinkHarness& h) {
    auto c = cred();
    h.worker.set_credential(c);
    return must_finish(h.rt,
                       [](LinkHarness& hh, std::shared_ptr<const Stored> cc,
                          std::string url) -> boost::asio::awaitable<LinkOutcome> {
                         auto socket = co_await connect_gateway(hh.connector, *hh.clock, url);
                         if (!socket) co_return LinkOutcome{socket.error(), false};
                         co_return co_await run_websocket_link(hh.worker, *cc, *socket,
                                                               hh.worker.worker_generation().current());
                       }(h, c, ws_url()));
  }
};

TEST(GatewayRules, CloseCodesAndBackOffJitter) {
  EXPECT_EQ(close_code_reason(4401), LinkEndReason::unauthorized);
  EXPECT_EQ(close_code_reason(4403), LinkEndReason::revoked);
  EXPECT_EQ(close_code_reason(4409), LinkEndReason::superseded);
  EXPECT_EQ(close_code_reason(4426), LinkEndReason::upgrade_required);
  for (std::optional<std::uint16_t> code :
       {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{1000},
        std::optional<std::uint16_t>{3999}, std::optional<std::uint16_t>{4400},
        std::optional<std::uint16_t>{4402}, std::optional<std::uint16_t>{4500}}) {
    EXPECT_EQ(close_code_reason(code), LinkEndReason::unreachable);
  }
  EXPECT_EQ(backoff_jitter(10s, 0.0), 8s);
  EXPECT_EQ(backoff_jitter(10s, 0.5), 10s);
  EXPECT_EQ(backoff_jitter(10s, 2.0), 12s);
  EXPECT_EQ(backoff_jitter(1s, -1.0), 800ms);
  EXPECT_EQ(backoff_base(0), 1s);
  EXPECT_EQ(backoff_base(4), 30s);
  EXPECT_EQ(backoff_base(9), 60s);
}

TEST_F(GatewayTest, CloseFramesEndTheLinkWithTheirReasons) {
  struct Case {
    std::optional<std::uint16_t> code;
    LinkEndReason reason;
  };
  const Case cases[] = {{4401, LinkEndReason::unauthorized}, {4403, LinkEndReason::revoked},
                        {4409, LinkEndReason::superseded},   {4426, LinkEndReason::upgrade_required},
                        {1000, LinkEndReason::unreachable},  {4400, LinkEndReason::unreachable},
                        {4500, LinkEndReason::unreachable},  {std::nullopt, LinkEndReason::unreachable}};
  for (const auto& c : cases) {
    server.websocket(kConnectPath,
                     WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text()}, WsClose{c.code}}});
    LinkHarness h(std::make_shared<core::SystemClock>());
    EXPECT_EQ(serve_once(h), (LinkOutcome{c.reason, true})) << (c.code ? *c.code : 0);
  }
  // Before the welcome the link was never established.
  server.websocket(kConnectPath, WsScript{{}, {}, {}, false, {WsReceive{}, WsClose{4403}}});
  LinkHarness h(std::make_shared<core::SystemClock>());
  EXPECT_EQ(serve_once(h), (LinkOutcome{LinkEndReason::revoked, false}));
}

// Random numbers for the back-off jitter, one per wait: the window's two ends, then its middle.
GatewayOptions jitter_sequence(std::vector<double> values) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return {.random = [values = std::move(values), next] {
    std::size_t i = next->fetch_add(1);
    return i < values.size() ? values[i] : 0.5;
  }};
}

// Through the whole cycle: each close code decides the status text, the wait (between 0.8 and 1.2
// times the base) and the failure index the next wait starts from.
TEST_F(GatewayTest, CloseCodesDecideTextWaitAndNextIndexThroughTheCycle) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string text;
    std::chrono::seconds first;  // base of the first wait
    std::chrono::seconds next;   // base of the wait after the next failure
  };
  const Case cases[] = {
      {4401, "Quorval couldn't verify this computer. Sign in again to keep working with bots.", 1s, 2s},
      {4409, "This computer reconnected elsewhere. Reconnecting shortly\u2026", 10s, 30s},
      {1000, kUnreachableText, 1s, 2s},
      {4400, kUnreachableText, 1s, 2s},
      {4500, kUnreachableText, 1s, 2s},
      {std::nullopt, kUnreachableText, 1s, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? *c.code : 0);
    server.websocket(kConnectPath,
                     WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text()}, WsClose{c.code}}});
    auto clock = std::make_shared<core::ManualClock>();
    LinkHarness h(clock);
    h.worker.set_credential(cred());
    h.start_gateway(jitter_sequence({0.0, 1.0}));

    // After each link the back-off sleep is the clock's only sleeper; an advance wakes what it
    // reaches before it returns, so a sleeper still there has not woken.
    auto expect_wait = [&](std::size_t link, core::Duration wait) {
      ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= link; }));
      EXPECT_EQ(h.worker.link_states()[link - 1], c.text);
      ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
      clock->advance(wait - 1ms);
      EXPECT_EQ(clock->sleepers(), 1u);
      EXPECT_EQ(h.worker.connecting_count(), link);
      clock->advance(1ms);
      ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.connecting_count() >= link + 1; }));
    };
    expect_wait(1, backoff_jitter(c.first, 0.0));  // the shortest wait of the window
    expect_wait(2, backoff_jitter(c.next, 1.0));   // the longest wait at the next index
    EXPECT_TRUE(h.stop_gateway());
  }
}

TEST_F(GatewayTest, CloseCodeRevokedGivesUpTheCredentialAndStaysIdle) {
  server.websocket(kConnectPath,
                   WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text()}, WsClose{4403}}});
  LinkHarness h(std::make_shared<core::SystemClock>());
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 2; }));
  // No text after the link, then the idle cycle that finds no credential.
  EXPECT_EQ(h.worker.link_states(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  ASSERT_EQ(h.worker.stops().size(), 1u);
  EXPECT_EQ(h.worker.stops()[0].reason, LeaseSignal::signed_out);
  EXPECT_EQ(h.worker.removals(),
            (std::vector<std::string>{"This computer was removed from your Quorval account."}));
  EXPECT_EQ(h.worker.credential(), nullptr);
  EXPECT_EQ(h.worker.connecting_count(), 1u);
  EXPECT_TRUE(h.stop_gateway());
}

// A change of the worker's generation while online: a close frame 1000 with an empty reason, no text
// for the user, and the next cycle connects at once.
TEST_F(GatewayTest, AGenerationChangeClosesNormallyAndReconnectsAtOnce) {
  server.websocket(kConnectPath,
                   WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text()}, WsSilence{}}});
  auto clock = std::make_shared<core::ManualClock>();
  LinkHarness h(clock);
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.welcomes().size() >= 1; }));
  h.worker.worker_generation().bump();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.welcomes().size() >= 2; }));
  EXPECT_EQ(h.worker.connecting_count(), 2u);
  EXPECT_EQ(h.worker.link_states(), (std::vector<std::optional<std::string>>{std::nullopt}));
  // No time passed: the reconnection did not wait.
  auto times = h.worker.connecting_times();
  EXPECT_EQ(times[1], times[0]);
  ASSERT_TRUE(server.wait_for_ws_closes(1, kDeadline));
  EXPECT_EQ(server.ws_closes()[0].code, std::optional<std::uint16_t>(1000));
  EXPECT_EQ(server.ws_closes()[0].reason, "");
  EXPECT_TRUE(h.stop_gateway());
}

// Neither the frames that cross the link, nor the token of the hello, nor a relay ticket, reaches a
// log line, whatever the link does with them.
TEST_F(GatewayTest, NoLogLineCarriesAFramesTextTheTokenOrATicket) {
  core::LogCapture logs;  // every logger
  server.websocket(
      kConnectPath,
      WsScript{{},
               {},
               {},
               false,
               {WsReceive{}, WsSendText{R"({"type":"cancel","task_id":"early-frame-text"})"},
                WsSendText{welcome_text()}, WsSendText{"unreadable-frame-text"},
                WsSendText{R"({"type":"attach_extension","session_id":"s1","ticket":"ticket-secret-9",)"
                           R"("path":"/api/v1/harness/sessions/s1/chrome/relay"})"},
                WsReceive{}, WsClose{4401}}});
  LinkHarness h(std::make_shared<core::SystemClock>());
  h.worker.push_client_frame(client::Event{"queued-event-text", "desktop"});
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 1; }));
  EXPECT_EQ(h.worker.frames().size(), 1u);  // the attach frame
  EXPECT_TRUE(h.stop_gateway());
  for (const char* secret :
       {"tok-secret", "ticket-secret-9", "early-frame-text", "unreadable-frame-text", "queued-event-text"}) {
    EXPECT_FALSE(logs.contains(secret)) << secret;
  }
}

TEST_F(GatewayTest, RefusedUpgradeFallsBackExceptNotFound) {
  struct Case {
    unsigned status;
    LinkEndReason reason;
  };
  for (const Case& c :
       {Case{404, LinkEndReason::unavailable}, Case{403, LinkEndReason::fallback_long_poll},
        Case{426, LinkEndReason::fallback_long_poll}, Case{502, LinkEndReason::fallback_long_poll}}) {
    WsScript script;
    script.refuse_status = c.status;
    server.websocket(kConnectPath, script);
    LinkHarness h(std::make_shared<core::SystemClock>());
    EXPECT_EQ(serve_once(h), (LinkOutcome{c.reason, false})) << c.status;
  }
}

TEST_F(GatewayTest, WelcomeForAnotherDeviceIsUnauthorized) {
  server.websocket(
      kConnectPath,
      WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text("dev-2")}, WsSilence{}}});
  LinkHarness h(std::make_shared<core::SystemClock>());
  EXPECT_EQ(serve_once(h), (LinkOutcome{LinkEndReason::unauthorized, false}));
  EXPECT_TRUE(server.wait_for_closed_connections(1, kDeadline));
}

TEST_F(GatewayTest, OversizedMessageEndsTheLink) {
  server.websocket(kConnectPath, WsScript{{},
                                          {},
                                          {},
                                          false,
                                          {WsReceive{}, WsSendText{welcome_text()},
                                           WsSendText{std::string(70000, ' ')}, WsSilence{}}});
  LinkHarness h(std::make_shared<core::SystemClock>());
  EXPECT_EQ(serve_once(h), (LinkOutcome{LinkEndReason::unreachable, true}));
}

TEST_F(GatewayTest, SaysHelloHandsOnFramesAfterTheWelcomeAndSendsQueuedFrames) {
  server.websocket(kConnectPath, WsScript{{},
                                          {},
                                          {},
                                          false,
                                          {WsReceive{}, WsSendText{R"({"type":"hb"})"},
                                           WsSendText{welcome_text()}, WsSendText{"not json"},
                                           WsSendText{R"({"type":"cancel","task_id":"t1"})"}, WsSilence{}}});
  LinkHarness h(std::make_shared<core::SystemClock>());
  Hello hello;
  hello.app_version = "26.163.0";
  hello.state.recovering = {{"t0", TaskPhase::dispatched}};
  h.worker.set_hello(hello);
  h.worker.set_credential(cred());
  h.start_gateway();

  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.frames().size() >= 1; }))
      << h.worker.connecting_count() << " attempts, " << h.worker.welcomes().size() << " welcomes, "
      << h.worker.link_states().size() << " ends, " << server.ws_received().size() << " received";
  auto frames = h.worker.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<frame::Cancel>(frames[0]).task_id, "t1");
  auto welcomes = h.worker.welcomes();
  ASSERT_EQ(welcomes.size(), 1u);
  EXPECT_EQ(welcomes[0].transport, Transport::websocket);
  EXPECT_EQ(welcomes[0].recovering, hello.state.recovering);
  auto received = server.ws_received();
  ASSERT_GE(received.size(), 1u);
  EXPECT_EQ(
      received[0].data,
      R"({"type":"hello","token":"tok-secret","protocol":1,"app_version":"26.163.0","platform":"windows",)"
      R"("capabilities":[],"state":{"paused":false,"running":[],"recovering":[{"task_id":"t0","phase":"dispatched"}]}})");

  h.worker.push_client_frame(client::Event{"stop_all", "desktop"});
  ASSERT_TRUE(server.wait_for_ws_received(2, kDeadline));
  EXPECT_EQ(server.ws_received()[1].data, R"({"type":"event","name":"stop_all","source":"desktop"})");

  // Switching device work off ends the link and the next cycle stays idle.
  h.worker.set_background_mode(false);
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 2; }));
  EXPECT_TRUE(server.wait_for_closed_connections(1, kDeadline));
  EXPECT_EQ(h.worker.link_states(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(h.worker.connecting_count(), 1u);
  EXPECT_TRUE(h.stop_gateway());
}

TEST_F(GatewayTest, NothingConnectsWithoutCredentialOrBackgroundMode) {
  LinkHarness h(std::make_shared<core::SystemClock>());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 1; }));
  // One change at a time: two changes before the task looks again are seen as one cycle.
  h.worker.set_background_mode(false);
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 2; }));
  h.worker.set_credential(cred());
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 3; }));
  EXPECT_EQ(h.worker.link_states(),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(h.worker.connecting_count(), 0u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(h.stop_gateway());
}

TEST_F(GatewayTest, BackOffSequenceAndResetOnChange) {
  WsScript refuse;
  refuse.refuse_status = 404;
  server.websocket(kConnectPath, refuse);
  auto clock = std::make_shared<core::ManualClock>();
  LinkHarness h(clock);
  h.worker.set_credential(cred());
  h.start_gateway();

  const std::chrono::seconds expected[] = {1s, 2s, 5s, 10s, 30s, 60s, 60s};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= i + 1; })) << i;
    EXPECT_EQ(h.worker.link_states()[i], "Device work isn't available for your account.");
    ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
    clock->advance(expected[i] - 1ms);
    EXPECT_EQ(h.worker.connecting_count(), i + 1) << "woke early after " << i;
    clock->advance(1ms);
    ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.connecting_count() >= i + 2; })) << i;
  }
  auto times = h.worker.connecting_times();
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(times[i + 1] - times[i], expected[i]);

  // A change during the wait starts the next cycle at once, and forgives the earlier failures.
  std::size_t n = h.worker.connecting_count();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= n; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
  h.worker.worker_generation().bump();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.connecting_count() >= n + 1; }));
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= n + 1; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
  clock->advance(1s);
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.connecting_count() >= n + 2; }));
  EXPECT_TRUE(h.stop_gateway());
}

// Steps the manual clock in 5 s ticks, letting the link take each before the next.
void step(core::ManualClock& clock, int ticks, std::size_t link_sleepers = 2) {
  for (int i = 0; i < ticks; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(link_sleepers, kDeadline));
    clock.advance(5s);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(link_sleepers, kDeadline));
}

TEST_F(GatewayTest, SupersededAfterAShortLinkWaitsAboutTenSeconds) {
  server.websocket(
      kConnectPath,
      WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text()}, WsReceive{}, WsClose{4409}}});
  auto clock = std::make_shared<core::ManualClock>();
  LinkHarness h(clock);
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.welcomes().size() >= 1; }));
  // The heartbeat at 30 s is the message after which the service closes.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(2, kDeadline));
    clock->advance(5s);
  }
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 1; }));
  EXPECT_EQ(server.ws_received().at(1).data, R"({"type":"hb","running":0,"queue":0,"paused":false})");
  EXPECT_EQ(h.worker.link_states()[0], "This computer reconnected elsewhere. Reconnecting shortly\u2026");
  ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
  clock->advance(10s - 1ms);
  EXPECT_EQ(h.worker.connecting_count(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.connecting_count() >= 2; }));
  EXPECT_TRUE(h.stop_gateway());
}

TEST_F(GatewayTest, ForwardClockJumpReconnectsAtOnceBackwardDoesNot) {
  server.websocket(kConnectPath,
                   WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text()}, WsSilence{}}});
  auto clock = std::make_shared<core::ManualClock>();
  LinkHarness h(clock);
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.welcomes().size() >= 1; }));
  ASSERT_TRUE(clock->wait_for_sleepers(2, kDeadline));
  clock->set_wall(clock->wall_now() - 1h);
  step(*clock, 1);
  EXPECT_TRUE(h.worker.link_states().empty());

  clock->set_wall(clock->wall_now() + 30s);
  clock->advance(5s);
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.connecting_count() >= 2; }));
  EXPECT_EQ(h.worker.link_states(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(h.stop_gateway());
}

TEST_F(GatewayTest, TheClockCheckTicksOnTheWorkersSharedGrid) {
  server.websocket(kConnectPath,
                   WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text()}, WsSilence{}}});
  auto clock = std::make_shared<core::ManualClock>();
  // 1.7 s past a tick of the grid, where "5 s after the welcome" is not a tick.
  core::Duration into = clock->now().time_since_epoch() % core::Duration(kClockTickPeriod);
  if (into < core::Duration::zero()) into += kClockTickPeriod;
  clock->advance((core::Duration(1700ms) - into + kClockTickPeriod) % core::Duration(kClockTickPeriod));
  LinkHarness h(clock);
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.welcomes().size() >= 1; }));
  const core::MonoTime tick = core::next_shared_tick(clock->now(), kClockTickPeriod);
  EXPECT_TRUE(clock->wait_for_deadline(tick, kDeadline));
  clock->advance(tick - clock->now());
  EXPECT_TRUE(clock->wait_for_deadline(tick + kClockTickPeriod, kDeadline));
  EXPECT_TRUE(h.stop_gateway());
}

TEST_F(GatewayTest, SilenceBeyondTwiceTheIntervalPlusFifteenSecondsIsADeadLink) {
  // heartbeat_s 1 works as 5: the limit is 25 s of silence.
  server.websocket(
      kConnectPath,
      WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text("dev-1", 1)}, WsSilence{}}});
  auto clock = std::make_shared<core::ManualClock>();
  LinkHarness h(clock);
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.welcomes().size() >= 1; }));
  step(*clock, 5);  // 25 s: tolerated
  EXPECT_TRUE(h.worker.link_states().empty());
  EXPECT_TRUE(server.wait_for_ws_received(6, kDeadline));  // hello and five heartbeats
  clock->advance(5s);
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 1; }));
  EXPECT_EQ(h.worker.link_states()[0], kUnreachableText);
  EXPECT_TRUE(h.stop_gateway());
}

// A peer that takes the WebSocket and then reads nothing: the link's sends fill the buffers and wait.
// The send's deadline ends the link, and the sign-out given meanwhile is acted on: no new attempt.
TEST_F(GatewayTest, APeerThatStopsReadingEndsTheLinkAtTheSendDeadlineAndSignOutHolds) {
  server.websocket(kConnectPath,
                   WsScript{{}, {}, {}, false, {WsReceive{}, WsSendText{welcome_text("dev-1")}, WsStall{}}});
  // The worker's clock stands still, so the back-off after the failed send lasts until the sign-out;
  // the send's deadline is the socket's own timer.
  LinkHarness h(std::make_shared<core::ManualClock>(), 300ms);
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.welcomes().size() >= 1; }));
  // Far more than the peer's receive buffer and this side's send buffer hold.
  // Handed in at once (a requeue keeps event frames), so the link takes them in one batch.
  constexpr std::size_t kFrames = 200;
  std::vector<ClientFrame> frames;
  for (std::size_t i = 0; i < kFrames; ++i) {
    frames.push_back(ClientFrame(client::Event{std::string(60000, 'e'), "desktop"}));
  }
  h.worker.requeue_client_frames(std::move(frames));
  // Signed out once the link is sending them (a sign-out seen first would end the link at once).
  ASSERT_TRUE(quorval::testing::eventually([&] { return h.worker.client_frames_taken() >= kFrames; }));
  h.worker.set_credential(nullptr);
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 2; }));
  auto states = h.worker.link_states();
  EXPECT_EQ(states[0], kUnreachableText);  // the send failed: the link did not end on the sign-out's turn
  EXPECT_EQ(states[1], std::nullopt);      // signed out: idle
  EXPECT_EQ(h.worker.connecting_count(), 1u);
  EXPECT_TRUE(h.stop_gateway());
}

TEST_F(GatewayTest, PingsCountAsTraffic) {
  server.websocket(kConnectPath,
                   WsScript{{},
                            {},
                            {},
                            false,
                            {WsReceive{}, WsSendText{welcome_text("dev-1", 5)}, WsReceive{}, WsReceive{},
                             WsReceive{}, WsReceive{}, WsSendPing{"p"}, WsSilence{}}});
  auto clock = std::make_shared<core::ManualClock>();
  LinkHarness h(clock);
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.welcomes().size() >= 1; }));
  step(*clock, 4);  // heartbeats at 5, 10, 15 and 20 s; the ping follows the fourth
  ASSERT_TRUE(server.wait_for_ws_received(5, kDeadline));
  // The ping's arrival cannot be observed from here; give the link a moment to take it.
  std::this_thread::sleep_for(200ms);
  step(*clock, 5);  // 45 s: 25 s after the ping
  EXPECT_TRUE(h.worker.link_states().empty());
  clock->advance(5s);
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 1; }));
  EXPECT_EQ(h.worker.link_states()[0], kUnreachableText);
  EXPECT_TRUE(h.stop_gateway());
}

TEST_F(GatewayTest, RevokedFrameStopsTasksAndGivesUpTheCredential) {
  server.websocket(kConnectPath, WsScript{{},
                                          {},
                                          {},
                                          false,
                                          {WsReceive{}, WsSendText{welcome_text()},
                                           WsSendText{R"({"type":"revoked"})"}, WsSilence{}}});
  LinkHarness h(std::make_shared<core::SystemClock>());
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 2; }));
  auto stops = h.worker.stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].reason, LeaseSignal::signed_out);
  EXPECT_EQ(stops[0].limit, 5s);
  EXPECT_EQ(h.worker.removals(),
            (std::vector<std::string>{"This computer was removed from your Quorval account."}));
  EXPECT_EQ(h.worker.connecting_count(), 1u);
  EXPECT_TRUE(h.stop_gateway());
}

TEST_F(GatewayTest, UpgradeRequiredWaitsForAChange) {
  server.websocket(kConnectPath, WsScript{{}, {}, {}, false, {WsReceive{}, WsClose{4426}}});
  LinkHarness h(std::make_shared<core::SystemClock>());
  h.worker.set_credential(cred());
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.link_states().size() >= 1; }));
  EXPECT_EQ(h.worker.link_states()[0], "Update Quorval to keep working with bots on this computer.");
  EXPECT_EQ(h.worker.connecting_count(), 1u);
  h.worker.worker_generation().bump();
  ASSERT_TRUE(h.worker.wait_until([&] { return h.worker.connecting_count() >= 2; }));
  EXPECT_TRUE(h.stop_gateway());
}

}  // namespace
}  // namespace quorval::worker
