// The transport gate as the remote-debugging connect meets it: one attempt at a time, the
// cross-path wait for a live extension relay, and the liveness of the session slot.

#include <gtest/gtest.h>

#include "chrome/chrome_connection.h"
#include "chrome/chrome_transport_gate.h"
#include "core/sync.h"
#include "devtools/devtools_app.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

// A task that runs until told to end.
struct Running {
  explicit Running(core::Runtime& runtime)
      : task(runtime.spawn([](std::shared_ptr<core::Notify> n) -> boost::asio::awaitable<void> {
          co_await n->notified();
        }(stop))) {}
  void end() {
    stop->notify_one();
    ASSERT_TRUE(task.join_blocking(5s).has_value());
  }
  std::shared_ptr<core::Notify> stop = std::make_shared<core::Notify>();
  core::TaskHandle<void> task;
};

void set_relay(DevToolsApp& app, core::TaskHandle<void> pump) {
  auto slot = app.extension().relay_connection.try_lock();
  ASSERT_TRUE(slot.has_value());
  **slot = chrome_extension::RelayConnection{"relay-session", std::move(pump)};
}

ConnectArgs local_args() {
  ConnectArgs a;
  a.relay = "ws://127.0.0.1:9" + relay_path("s1");
  return a;
}

TEST(TransportGate, HeldGateRefusesAtOnceWithoutLookingAtTheArguments) {
  DevToolsApp app;
  auto hold = app.gate().mutex.try_lock();
  ASSERT_TRUE(hold.has_value());
  ConnectArgs bad;
  bad.relay = "nope";
  bad.ticket = "short";
  EXPECT_EQ(answer_text(app.call("chrome_connect", bad.json())), chrome::kConnectInProgress);
  EXPECT_EQ(app.clock().sleepers(), 0u);
  hold.reset();
  // After the refusal the gate is free again at once.
  EXPECT_EQ(answer_text(app.call("chrome_connect", bad.json())), chrome::kInvalidConnectionAddress);
}

TEST(TransportGate, LiveExtensionRelayRefusesAfterTwentyFiveSleeps) {
  DevToolsApp app;
  Running pump(app.runtime());
  set_relay(app, pump.task);
  int steps = 0;
  auto answer = app.drive(app.start("chrome_connect", local_args().json()), 20ms, &steps);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer_text(*answer), chrome::kOtherTransportLive);
  EXPECT_EQ(chrome::kOtherTransportLive.size(), 122u);
  EXPECT_EQ(steps, 25);
  EXPECT_TRUE(app.gate().mutex.try_lock().has_value()) << "the refusal let go of the gate";
  pump.end();
}

TEST(TransportGate, RelayThatEndsWithinTheWaitLetsTheConnectGoOn) {
  DevToolsApp app;
  Running pump(app.runtime());
  set_relay(app, pump.task);
  auto reply = app.start("chrome_connect", local_args().json());
  ASSERT_TRUE(app.clock().wait_for_sleepers(1, 5s));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(app.clock().wait_for_sleepers(1, 5s));
    app.clock().advance(20ms);
  }
  pump.end();
  auto answer = app.drive(reply, 20ms);
  ASSERT_TRUE(answer.has_value());
  // Past the gate, the connect stops at the missing port file.
  EXPECT_EQ(answer_text(*answer), chrome::kRemoteDebuggingHint);
}

TEST(TransportGate, FinishedRelayCountsAsFreeWithoutSleeping) {
  DevToolsApp app;
  Running pump(app.runtime());
  pump.end();
  set_relay(app, pump.task);
  auto reply = app.start("chrome_connect", local_args().json());
  auto answer = reply->wait(5s);
  ASSERT_TRUE(answer.has_value()) << "a finished relay must not make the connect sleep";
  EXPECT_EQ(answer_text(*answer), chrome::kRemoteDebuggingHint);
}

TEST(TransportGate, SessionSlotIsLiveOnlyWhileItsTaskRunsOrWhenPoisoned) {
  DevToolsApp app;
  auto& state = app.state();
  EXPECT_FALSE(chrome::check_transport_slot(state));
  Running reader(app.runtime());
  (*state.session.lock())->emplace(chrome::ChromeSession{"s1", reader.task});
  EXPECT_TRUE(chrome::check_transport_slot(state));
  reader.end();
  EXPECT_FALSE(chrome::check_transport_slot(state)) << "a finished session counts as free";

  // A holder that gave up half-way leaves the slot poisoned: the path counts as live, and the
  // remote-debugging commands say the connection is unavailable.
  state.session.lock()->poison();
  EXPECT_TRUE(chrome::check_transport_slot(state));
  EXPECT_EQ(answer_text(app.call("chrome_connect", local_args().json())),
            chrome::kChromeConnectionUnavailable);
  EXPECT_EQ(answer_text(app.call("chrome_disconnect", R"({"sessionId":"s1"})")),
            chrome::kChromeConnectionUnavailable);
}

TEST(TransportGate, ExtensionRelayLivenessFollowsItsPump) {
  DevToolsApp app;
  auto live = [&] {
    return app.runtime().block_on(chrome::extension_relay_live(app.extension()), 5s).value();
  };
  EXPECT_FALSE(live());
  Running pump(app.runtime());
  set_relay(app, pump.task);
  EXPECT_TRUE(live());
  pump.end();
  EXPECT_FALSE(live());
}

}  // namespace
}  // namespace quorval::testing
