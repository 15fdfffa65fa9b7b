#include <gtest/gtest.h>

#include "relay/relay_fixture.h"

namespace quorval::chrome_extension::test {
namespace {

using namespace std::chrono_literals;

const std::string kOtherTaskPageRead =
    R"({"id":"c1","method":"page.read","params":{"document_id":"d1","frame_id":0,"tab_id":"t1","task_id":"other"}})";

std::optional<core::JsonValue> page_reply(const core::JsonValue& command) {
  if (method_of(command) != "page.read") return default_reply(command);
  auto result = core::JsonValue::object();
  result.set("title", "Chart");
  result.set("url", "https://ehr.example/chart?mrn=1");
  return reply_to(command, result);
}

// Holds the reply of every command of `method`; the test answers it.
FakeExtension::Handler holding(std::string method) {
  return [method](const core::JsonValue& c) -> std::optional<core::JsonValue> {
    if (method_of(c) == method) return std::nullopt;
    return default_reply(c);
  };
}

TEST_F(RelayTest, ForwardsACommandUnderTheLeaseAndCarriesTheReplyBack) {
  extension_->set_handler(page_reply);
  serve_relay({svc::WsSendText{kOtherTaskPageRead}, svc::WsReceive{}, svc::WsClose{1000, "done"}});
  auto relay = connect(request());
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(wait_end(*relay), RelayEndReason::closed);

  auto forwarded = extension_->commands("page.read");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(compact(forwarded[0]),
            R"({"id":"c1","method":"page.read","params":{"document_id":"d1","frame_id":0,)"
            R"("generation":")" +
                relay->generation + R"(","tab_id":"t1","task_id":"s1"}})");
  ASSERT_TRUE(server_.wait_for_ws_received(2, kWait));
  EXPECT_EQ(server_.ws_received()[1].data,
            R"({"id":"c1","result":{"title":"Chart","url":"https://ehr.example/chart?mrn=1"}})");

  EXPECT_EQ(extension_->methods(), (std::vector<std::string>{"lease.acquire", "page.read", "lease.release"}));
  auto release = extension_->commands("lease.release").at(0);
  EXPECT_EQ(compact(*release.find("params")),
            R"({"generation":")" + relay->generation + R"(","task_id":"s1"})");
  EXPECT_FALSE(lease_record());
  EXPECT_FALSE(relay->in_flight_write->load());

  auto events = activity();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].find("phase")->as_string(), "working");
  EXPECT_EQ(events[0].find("url")->as_string(), "");
  EXPECT_EQ(events[1].find("phase")->as_string(), "ready");
  EXPECT_EQ(events[1].find("url")->as_string(), "https://ehr.example/chart");
  EXPECT_EQ(compact(events[2]), R"({"phase":"disconnected","session_id":"s1"})");
}

TEST_F(RelayTest, CommandsBeforeReadinessAreForwardedAndASecondReadinessChangesNothing) {
  svc::WsScript script;
  script.steps = {svc::WsReceive{},
                  svc::WsSendText{kOtherTaskPageRead},
                  svc::WsReceive{},
                  svc::WsSendText{R"({"quorval":"ready"})"},
                  svc::WsSendText{R"({"quorval":"ready"})"},
                  svc::WsSendText{kOtherTaskPageRead},
                  svc::WsReceive{},
                  svc::WsSilence{}};
  server_.websocket(relay_path(), script);
  auto relay = connect(request());
  ASSERT_TRUE(relay) << relay.error();
  ASSERT_TRUE(server_.wait_for_ws_received(3, kWait));
  EXPECT_EQ(extension_->commands("page.read").size(), 2u);
  EXPECT_EQ(relay->end_reason.get(), core::StatusValue::unset);
}

TEST_F(RelayTest, MessagesThatBreakTheRulesEndTheSession) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"array-params", R"({"id":"c1","method":"page.read","params":[]})"},
      {"tabs-focus", R"({"id":"c1","method":"tabs.focus","params":{}})"},
      {"lease-release", R"({"id":"c1","method":"lease.release","params":{}})"},
      {"record-start", R"({"id":"c1","method":"record.start","params":{}})"},
      {"no-method", R"({"id":"c1","params":{}})"},
      {"not-json", R"({"id":)"},
      {"too-long",
       R"({"id":"c1","method":"page.read","params":{},"pad":")" + std::string(900001, 'x') + R"("})"},
  };
  std::size_t releases = 0;
  for (const auto& [session, message] : cases) {
    serve_relay({svc::WsSendText{message}, svc::WsSilence{}}, session);
    auto relay = connect(request(session));
    ASSERT_TRUE(relay) << session << ": " << relay.error();
    EXPECT_EQ(wait_end(*relay), RelayEndReason::relay_dropped) << session;
    EXPECT_EQ(extension_->commands("lease.release").size(), ++releases) << session;
  }
  for (const auto& method : extension_->methods())
    EXPECT_TRUE(method == "lease.acquire" || method == "lease.release") << method;
}

TEST_F(RelayTest, AMessageOfExactlyTheFrameLimitIsProcessed) {
  std::string ready = R"({"quorval":"ready","pad":")";
  ready += std::string(kMaxRelayMessageBytes - ready.size() - 2, 'x') + R"("})";
  ASSERT_EQ(ready.size(), kMaxRelayMessageBytes);
  svc::WsScript script;
  script.steps = {svc::WsReceive{}, svc::WsSendText{ready}, svc::WsSilence{}};
  server_.websocket(relay_path(), script);
  auto relay = connect(request());
  ASSERT_TRUE(relay) << relay.error();
}

TEST_F(RelayTest, ACommandThatTheLeaseFieldsPushOverTheFrameLimitDropsTheRelayAndNothingElse) {
  // At the limit as the service sends it; the task id and generation the pump adds make it too large.
  std::string command = R"({"id":"c1","method":"page.read","params":{"pad":")";
  command += std::string(kMaxRelayMessageBytes - command.size() - 3, 'x') + R"("}})";
  ASSERT_EQ(command.size(), kMaxRelayMessageBytes);
  serve_relay({svc::WsSendText{command}, svc::WsSilence{}});
  auto relay = connect(request());
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(wait_end(*relay), RelayEndReason::relay_dropped);
  EXPECT_TRUE(extension_->commands("page.read").empty());
  EXPECT_EQ(extension_->commands("lease.release").size(), 1u);
  EXPECT_TRUE(connected());
}

TEST_F(RelayTest, ACommandWhoseIdIsNoTextLosesTheExtension) {
  serve_relay({svc::WsSendText{R"({"id":7,"method":"page.read","params":{}})"}, svc::WsSilence{}});
  auto relay = connect(request());
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(wait_end(*relay), RelayEndReason::extension_lost);
  EXPECT_EQ(extension_->commands("lease.release").size(), 1u);
  EXPECT_TRUE(connected());  // the bridge refused the command, not the connection
}

TEST_F(RelayTest, AStopEndsTheWaitForAnOutstandingWrite) {
  extension_->set_handler(holding("page.act"));
  serve_relay({svc::WsSendText{R"({"id":"w1","method":"page.act","params":{"tab_id":"t1","frame_id":0}})"},
               svc::WsSilence{}});
  auto relay = connect(request());
  ASSERT_TRUE(relay) << relay.error();
  ASSERT_EQ(extension_->wait_for("page.act").size(), 1u);
  EXPECT_TRUE(relay->in_flight_write->load());
  core::watch_mark_stopped(relay->run_state);
  EXPECT_EQ(wait_end(*relay), RelayEndReason::aborted);
  EXPECT_TRUE(relay->in_flight_write->load());
  EXPECT_EQ(extension_->wait_for("lease.release").size(), 1u);
}

TEST_F(RelayTest, AYieldWaitsForTheOutstandingReplyThenClosesTheRelay) {
  extension_->set_handler(holding("form.commit"));
  serve_relay({svc::WsSendText{R"({"id":"w1","method":"form.commit","params":{}})"}, svc::WsSilence{}});
  auto relay = connect(request());
  ASSERT_TRUE(relay) << relay.error();
  auto commit = extension_->wait_for("form.commit");
  ASSERT_EQ(commit.size(), 1u);
  core::watch_mark_ready(relay->run_state);

  // The reply reaching the service shows the relay was still open when it came: a yield that did
  // not wait would have closed it, and the reply would have had nowhere to go.
  ASSERT_TRUE(extension_->send(reply_to(commit[0], core::JsonValue::object())));
  ASSERT_TRUE(server_.wait_for_ws_received(2, kWait));
  EXPECT_EQ(server_.ws_received()[1].data, R"({"id":"w1","result":{}})");
  EXPECT_EQ(wait_end(*relay), RelayEndReason::yielded);
  ASSERT_TRUE(server_.wait_for_ws_closes(1, kWait));
  EXPECT_EQ(server_.ws_closes()[0].reason, "yielded");
  EXPECT_FALSE(relay->in_flight_write->load());
  EXPECT_EQ(extension_->methods().back(), "lease.release");
}

TEST_F(RelayTest, TheExtensionGoingAwayDuringAWriteLeavesItUncertain) {
  extension_->set_handler(holding("page.act"));
  serve_relay({svc::WsSendText{R"({"id":"w1","method":"page.act","params":{}})"}, svc::WsSilence{}});
  auto relay = connect(request());
  ASSERT_TRUE(relay) << relay.error();
  ASSERT_EQ(extension_->wait_for("page.act").size(), 1u);
  extension_->disconnect();
  EXPECT_EQ(wait_end(*relay), RelayEndReason::extension_lost);
  EXPECT_TRUE(relay->in_flight_write->load());
}

TEST_F(RelayTest, BridgeEventsEndTheSession) {
  auto expiry = [](const std::string& task_id, const std::string& generation) {
    auto event = core::JsonValue::object();
    event.set("type", "quorval.bridge.event");
    event.set("event", "lease_expired");
    event.set("task_id", task_id);
    event.set("generation", generation);
    return event;
  };
  auto stop_all = core::JsonValue::object();
  stop_all.set("type", "quorval.bridge.event");
  stop_all.set("event", "stop_all");

  // The bridge handles events in the order they come. The stop that follows the expiry of another
  // generation finds the session still running: had that expiry ended it, the session would have
  // ended as lost, which a later stop does not change.
  serve_relay({svc::WsSilence{}}, "stopped");
  auto stopped = connect(request("stopped"));
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(extension_->send(expiry("stopped", "another generation")));
  ASSERT_TRUE(extension_->send(stop_all));
  EXPECT_EQ(wait_end(*stopped), RelayEndReason::aborted);

  serve_relay({svc::WsSilence{}}, "expired");
  auto expired = connect(request("expired"));
  ASSERT_TRUE(expired) << expired.error();
  ASSERT_TRUE(extension_->send(expiry("expired", expired->generation)));
  EXPECT_EQ(wait_end(*expired), RelayEndReason::extension_lost);
}

TEST_F(RelayTest, AnUnreachableRelayFailsTheConnectAndTakesTheBridgeConnectionDown) {
  auto r = request();
  r.relay_url = "ws://127.0.0.1:1" + relay_path();
  EXPECT_EQ(connect(r).error(), kRelayNotReady);
  EXPECT_TRUE(relay_slot_empty());
  EXPECT_TRUE(wait_until([&] { return extension_->saw_end(); }));
}

// Time stands still unless the test moves it, and it moves only once the pump sleeps until the
// moment the test names: however slow the machine, no deadline (the bridge hello, a command's reply,
// a pong) passes before the step it bounds has happened.
class ManualTimeRelayTest : public RelayTest {
 protected:
  ManualTimeRelayTest() : RelayTest(std::make_shared<core::ManualClock>()) {}

  core::ManualClock& manual() { return static_cast<core::ManualClock&>(*clock_); }
  // Moves time on by `step` once something sleeps until exactly then.
  [[nodiscard]] bool advance_when_waited(core::Duration step) {
    if (!manual().wait_for_deadline(manual().now() + step, kWait)) return false;
    manual().advance(step);
    return true;
  }
};

TEST_F(ManualTimeRelayTest, ABackgroundLeaseIsRenewedUntilARenewalFails) {
  std::atomic<int> renewals{0};
  extension_->set_handler([&renewals](const core::JsonValue& c) -> std::optional<core::JsonValue> {
    if (method_of(c) == "lease.renew" && ++renewals == 3)
      return error_reply_to(c, parse(R"({"message":"lease gone"})"));
    if (method_of(c) == "lease.renew" && renewals == 1) {
      auto reply = reply_to(c, core::JsonValue::object());
      reply.set("error", nullptr);
      return reply;
    }
    return default_reply(c);
  });
  serve_relay({svc::WsSilence{}});
  auto relay = connect(background_request());
  ASSERT_TRUE(relay) << relay.error();
  // Each 20 s of silence the relay is pinged and answers, so the pump next waits 20 s on; every
  // 40 s the lease is renewed: 120 s hold three renewals, and the third is refused.
  for (std::size_t step = 0; step < 6; ++step) {
    ASSERT_TRUE(manual().wait_for_deadline(manual().now() + kRelayPingIdle, kWait)) << "step " << step;
    EXPECT_EQ(extension_->commands("lease.renew").size(), step / 2) << "step " << step;
    manual().advance(kRelayPingIdle);
  }
  EXPECT_EQ(wait_end(*relay), RelayEndReason::extension_lost);
  auto renew = extension_->commands("lease.renew");
  ASSERT_EQ(renew.size(), 3u);
  EXPECT_EQ(compact(*renew[0].find("params")),
            R"({"generation":")" + relay->generation + R"(","task_id":"s1"})");
}

// A relay that answers its pings stays up: 100 s of them, and no renewal of a foreground lease.
TEST_F(ManualTimeRelayTest, AForegroundLeaseIsNeverRenewedAndAnAnsweringRelayStaysUp) {
  serve_relay({svc::WsSilence{}});
  auto relay = connect(request());
  ASSERT_TRUE(relay) << relay.error();
  for (int step = 1; step <= 5; ++step) ASSERT_TRUE(advance_when_waited(kRelayPingIdle)) << "step " << step;
  EXPECT_TRUE(extension_->commands("lease.renew").empty());
  EXPECT_EQ(relay->end_reason.get(), core::StatusValue::unset);
}

// A relay that dies silently (a sleep, a lost NAT entry): no pong answers the idle ping, and the
// session ends as dropped instead of holding its lease for ever.
TEST_F(ManualTimeRelayTest, ARelayThatStopsAnsweringIsDroppedAfterAMissedPong) {
  serve_relay({svc::WsDeaf{}});
  auto relay = connect(background_request());
  ASSERT_TRUE(relay) << relay.error();
  ASSERT_TRUE(advance_when_waited(kRelayPingIdle));
  EXPECT_EQ(relay->end_reason.get(), core::StatusValue::unset);
  ASSERT_TRUE(advance_when_waited(kRelayPongLimit));
  EXPECT_EQ(wait_end(*relay), RelayEndReason::relay_dropped);
}

TEST_F(ManualTimeRelayTest, ARelayThatNeverReportsReadyFailsTheConnect) {
  svc::WsScript script;
  script.steps = {svc::WsReceive{}, svc::WsSilence{}};
  server_.websocket(relay_path(), script);
  auto connecting = connect_async(request());
  // Time moves once the relay is open (its ticket arrived), the pump waits in its loop and the
  // connect waits for readiness: before, the 30 s would end the pump's opening instead.
  ASSERT_TRUE(server_.wait_for_ws_received(1, kWait));
  ASSERT_TRUE(manual().wait_for_deadline(manual().now() + kRelayPingIdle, kWait));
  ASSERT_TRUE(advance_when_waited(kRelayReadyTimeout));
  auto outcome = connecting.join_blocking(kWait);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->error(), kRelayNotReady);
  EXPECT_TRUE(relay_slot_empty());
  EXPECT_TRUE(wait_until([&] { return extension_->saw_end(); }));
  auto record = lease_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(wait_end(*record), RelayEndReason::aborted);
  EXPECT_TRUE(extension_->commands("lease.release").empty());
}

}  // namespace
}  // namespace quorval::chrome_extension::test
