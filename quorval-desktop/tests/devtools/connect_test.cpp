// chrome_status, chrome_connect and chrome_disconnect through the real dispatcher, with scripted
// peers on loopback WebSockets for Chrome's DevTools endpoint and for the service's relay.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chrome/chrome_connection.h"
#include "devtools/devtools_app.h"
#include "devtools/ws_peer.h"
#include "support/test_server.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

std::string status_json(bool available, std::string_view message) {
  return std::string(R"({"available":)") + (available ? "true" : "false") + R"(,"message":")" +
         std::string(message) + R"("})";
}

TEST(ChromeStatus, TellsWhetherChromesConnectionFileIsUsable) {
  DevToolsApp app;
  auto hint = status_json(false, chrome::kRemoteDebuggingHint);
  EXPECT_EQ(app.call("chrome_status").json, hint);
  app.write_port_file("0\n/devtools/browser/abc\n");
  EXPECT_EQ(app.call("chrome_status").json, hint);
  app.write_port_file("9222\n/devtools/browser/abc?x\n");
  EXPECT_EQ(app.call("chrome_status").json, hint);
  app.write_port_file(" 9222 \r\n /devtools/browser/abc \r\n");
  auto answer = app.call("chrome_status");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, status_json(true, chrome::kChromeReady));
}

struct RefusalCase {
  const char* name;
  ConnectArgs args;
  std::string_view text;
};

// Arguments that pass every check reach the port file, which is missing here: the hint.
std::vector<RefusalCase> refusal_cases() {
  auto with = [](auto change) {
    ConnectArgs a;
    a.relay = "ws://localhost:9/api/v1/harness/sessions/s1/chrome/relay";
    change(a);
    return a;
  };
  std::string thirteen = "[";
  for (int i = 0; i < 13; ++i)
    thirteen += std::string(i ? "," : "") + "\"https://h" + std::to_string(i) + ".example\"";
  thirteen += "]";
  std::string twelve = thirteen.substr(0, thirteen.rfind(',')) + "]";
  return {
      {"RelayNotAUrl", with([](ConnectArgs& a) { a.relay = "nope"; }), chrome::kInvalidConnectionAddress},
      {"RelayLocalSecure",
       with([](ConnectArgs& a) { a.relay = "wss://localhost/api/v1/harness/sessions/s1/chrome/relay"; }),
       chrome::kRelayNotAllowed},
      {"RelayWithQuery", with([](ConnectArgs& a) { a.relay += "?t=1"; }), chrome::kRelayNotAllowed},
      {"OriginTrailingSlash", with([](ConnectArgs& a) { a.origin = "https://ehr.example/"; }),
       chrome::kInvalidEhrOrigin},
      {"OriginWithPath", with([](ConnectArgs& a) { a.origin = "https://ehr.example/chart"; }),
       chrome::kInvalidEhrOrigin},
      {"OriginWithUser", with([](ConnectArgs& a) { a.origin = "https://me@ehr.example"; }),
       chrome::kInvalidEhrOrigin},
      {"OriginOtherScheme", with([](ConnectArgs& a) { a.origin = "ftp://ehr.example"; }),
       chrome::kInvalidEhrOrigin},
      {"ThirteenAllowedOrigins", with([&](ConnectArgs& a) { a.allowed = thirteen; }),
       chrome::kInvalidTaskScope},
      {"AllowedOriginWithPath", with([](ConnectArgs& a) { a.allowed = R"(["https://a.example/x"])"; }),
       chrome::kInvalidTaskScope},
      {"Ticket31", with([](ConnectArgs& a) { a.ticket = std::string(31, 't'); }),
       chrome::kInvalidConnectionTicket},
      {"Ticket201", with([](ConnectArgs& a) { a.ticket = std::string(201, 't'); }),
       chrome::kInvalidConnectionTicket},
      {"Ticket32Passes", with([](ConnectArgs& a) { a.ticket = std::string(32, 't'); }),
       chrome::kRemoteDebuggingHint},
      {"Ticket200Passes", with([](ConnectArgs& a) { a.ticket = std::string(200, 't'); }),
       chrome::kRemoteDebuggingHint},
      {"TwelveOriginsPass", with([&](ConnectArgs& a) { a.allowed = twelve; }), chrome::kRemoteDebuggingHint},
      {"EmptyScopePasses", with([](ConnectArgs&) {}), chrome::kRemoteDebuggingHint},
      {"RelaySegmentNotCompared",
       with([](ConnectArgs& a) { a.relay = "ws://127.0.0.1:9/api/v1/harness/sessions/x/y/chrome/relay"; }),
       chrome::kRemoteDebuggingHint},
  };
}

class ConnectRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ConnectRefusal, NamesTheFirstBrokenRule) {
  DevToolsApp app;
  auto answer = app.call("chrome_connect", GetParam().args.json());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer_text(answer), GetParam().text);
  EXPECT_FALSE(app.session_live());
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Chrome and the relay, scripted, with the program connected to both.
class Connected {
 public:
  explicit Connected(DevToolsApp& app) : app_(app) { app_.point_at(chrome_.port()); }

  ConnectArgs args(const std::string& session = "s1") {
    ConnectArgs a;
    a.session = session;
    a.relay = relay_.url(relay_path(session), "localhost");
    return a;
  }
  // Runs chrome_connect to its answer; the relay answers the ticket with readiness.
  Answer connect(const std::string& session = "s1", bool new_chrome_connection = true) {
    auto reply = app_.start("chrome_connect", args(session).json());
    if (new_chrome_connection) {
      auto c = chrome_.accept();
      EXPECT_TRUE(c.has_value());
      if (c) chrome_side_.push_back(*c);
    }
    auto r = relay_.accept();
    EXPECT_TRUE(r.has_value());
    if (!r) return Answer{};
    relay_side_.push_back(*r);
    EXPECT_EQ(r->receive(), std::string(R"({"ticket":")") + kTicket + R"("})");
    r->send(R"({"quorval":"ready"})");
    auto a = reply->wait(5s);
    EXPECT_TRUE(a.has_value());
    return a.value_or(Answer{});
  }

  // The broker switches target discovery on for each client it serves, before any request.
  void expect_discovery(std::size_t i = 0) {
    EXPECT_EQ(chrome_side(i).receive(),
              R"({"id":-1,"method":"Target.setDiscoverTargets","params":{"discover":true}})");
  }

  WsPeer& chrome() { return chrome_; }
  WsPeer& relay() { return relay_; }
  WsPeerConnection& chrome_side(std::size_t i = 0) { return chrome_side_.at(i); }
  WsPeerConnection& relay_side(std::size_t i = 0) { return relay_side_.at(i); }

 private:
  DevToolsApp& app_;
  WsPeer chrome_;
  WsPeer relay_;
  std::vector<WsPeerConnection> chrome_side_;
  std::vector<WsPeerConnection> relay_side_;
};

TEST(ChromeConnect, RelaysTheServicesRequestsThroughTheBroker) {
  DevToolsApp app;
  Connected peers(app);
  auto answer = peers.connect();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(peers.chrome_side().target(), "/devtools/browser/0f0e-test");
  EXPECT_TRUE(app.session_live());
  peers.expect_discovery();

  // A second readiness message is swallowed too; only the request reaches Chrome.
  peers.relay_side().send(R"({"quorval":"ready"})");
  peers.relay_side().send(R"({"id":41,"method":"Target.getTargets"})");
  EXPECT_EQ(peers.chrome_side().receive(), R"({"id":1,"method":"Target.getTargets"})");
  peers.chrome_side().send(
      R"({"id":1,"result":{"targetInfos":[{"targetId":"A","url":"http://127.0.0.1:8000/p"},)"
      R"({"targetId":"B","url":"http://localhost:8000/p"}]}})");
  EXPECT_EQ(peers.relay_side().receive(),
            R"({"id":41,"result":{"targetInfos":[{"targetId":"A","url":"http://127.0.0.1:8000/p"}]}})");

  peers.relay_side().send(R"({"id":42,"method":"Runtime.evaluate","params":{"expression":"1"}})");
  EXPECT_EQ(
      peers.relay_side().receive(),
      R"({"error":{"code":-32000,"message":"This Chrome connection is limited to the existing EHR tabs."},)"
      R"("id":42})");
  peers.relay_side().ping("p1");
  EXPECT_TRUE(peers.relay_side().wait_pongs(1));
  EXPECT_EQ(peers.chrome_side().receive(100ms), std::nullopt);
}

TEST(ChromeConnect, ReconnectOfTheSameSessionReplacesItsOldConnection) {
  DevToolsApp app;
  Connected peers(app);
  ASSERT_TRUE(peers.connect("s1").ok);
  // The old session's end stopped its broker, so the new connect opens Chrome afresh.
  auto again = peers.connect("s1", true);
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_TRUE(peers.relay_side(0).wait_ended());
  EXPECT_TRUE(peers.chrome_side(0).wait_ended());
  peers.expect_discovery(1);
  peers.relay_side(1).send(R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_EQ(peers.chrome_side(1).receive(), R"({"id":1,"method":"Browser.getVersion"})");
}

TEST(ChromeConnect, AnotherLiveSessionIsRefusedAfterHalfASecond) {
  DevToolsApp app;
  Connected peers(app);
  ASSERT_TRUE(peers.connect("s1").ok);
  int steps = 0;
  auto answer = app.drive(app.start("chrome_connect", peers.args("s2").json()), 20ms, &steps);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer_text(*answer), chrome::kOtherSessionConnected);
  EXPECT_EQ(steps, 25);
  EXPECT_TRUE(app.session_live());
  EXPECT_EQ(peers.relay().tcp_connections(), 1u);
}

TEST(ChromeConnect, WhileChromesPromptIsOpenOtherConnectsAndDisconnectsAreRefused) {
  DevToolsApp app;
  Connected peers(app);
  peers.chrome().hold_upgrades(true);
  auto first = app.start("chrome_connect", peers.args("s1").json());
  ASSERT_TRUE(eventually([&] { return peers.chrome().tcp_connections() == 1; }));

  auto second = app.call("chrome_connect", peers.args("s2").json());
  EXPECT_EQ(answer_text(second), chrome::kConnectInProgress);
  auto disconnect = app.call("chrome_disconnect", R"({"sessionId":"s1"})");
  EXPECT_EQ(answer_text(disconnect), chrome::kDisconnectDuringConnect);

  ASSERT_TRUE(app.clock().wait_for_sleepers(1, 5s));
  app.clock().advance(90s);
  auto a = first->wait(5s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(answer_text(*a), chrome::kChromeConnectTimedOut);
  // Every lock was let go: the next attempt gets as far as Chrome again.
  peers.chrome().hold_upgrades(false);
  EXPECT_TRUE(peers.connect("s2").ok);
}

TEST(ChromeConnect, RelayThatNeverSaysReadyFailsAfterThirtySecondsAndStopsTheBroker) {
  DevToolsApp app;
  Connected peers(app);
  auto reply = app.start("chrome_connect", peers.args().json());
  auto chrome_side = peers.chrome().accept();
  auto relay_side = peers.relay().accept();
  ASSERT_TRUE(chrome_side && relay_side);
  ASSERT_TRUE(relay_side->receive().has_value());
  ASSERT_TRUE(app.clock().wait_for_sleepers(1, 5s));
  app.clock().advance(30s);
  auto a = reply->wait(5s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(answer_text(*a), chrome::kNotReady);
  EXPECT_FALSE(app.session_live());
  EXPECT_FALSE((*app.state().session.lock())->has_value());
  EXPECT_TRUE(relay_side->wait_ended());
  EXPECT_TRUE(chrome_side->wait_ended());
}

TEST(ChromeConnect, RelayEndingBeforeReadinessFailsAtOnce) {
  DevToolsApp app;
  Connected peers(app);
  auto reply = app.start("chrome_connect", peers.args().json());
  auto relay_side = peers.relay().accept();
  ASSERT_TRUE(relay_side);
  ASSERT_TRUE(relay_side->receive().has_value());
  relay_side->send("not json");
  auto a = reply->wait(5s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(answer_text(*a), chrome::kNotReady);
}

TEST(ChromeConnect, RelayTextThatIsNotJsonEndsTheSession) {
  DevToolsApp app;
  Connected peers(app);
  ASSERT_TRUE(peers.connect().ok);
  peers.relay_side().send("{{");
  EXPECT_TRUE(peers.relay_side().wait_ended());
  EXPECT_TRUE(peers.chrome_side().wait_ended());
  EXPECT_TRUE(eventually([&] { return !app.session_live(); }));
  // The finished session no longer blocks anyone.
  EXPECT_TRUE(peers.connect("s2").ok);
}

TEST(ChromeConnect, FailuresOfChromeAndTheRelayHaveTheirSentences) {
  DevToolsApp app;
  {
    // Nothing listens on the port the file names.
    WsPeer gone;
    app.point_at(gone.port());
  }
  ConnectArgs args;
  args.relay = "ws://127.0.0.1:9/api/v1/harness/sessions/s1/chrome/relay";
  EXPECT_EQ(answer_text(app.call("chrome_connect", args.json())), chrome::kRemoteDebuggingHint);

  app.write_port_file("9222\n/devtools/page/1\n");
  EXPECT_EQ(answer_text(app.call("chrome_connect", args.json())), chrome::kInvalidChromeConnectionFile);

  WsPeer chrome;
  app.point_at(chrome.port());
  test::TestServer relay;
  relay.websocket(relay_path("s1"), test::WsScript{.refuse_status = 403});
  args.relay = relay.ws_base_url("localhost") + relay_path("s1");
  EXPECT_EQ(answer_text(app.call("chrome_connect", args.json())), chrome::kRelayFailed);
  auto chrome_side = chrome.accept();
  ASSERT_TRUE(chrome_side);
  EXPECT_TRUE(chrome_side->wait_ended()) << "a failed relay stops the broker";
}

TEST(ChromeDisconnect, EndsOnlyItsOwnSession) {
  DevToolsApp app;
  Connected peers(app);
  ASSERT_TRUE(peers.connect("s1").ok);
  auto other = app.call("chrome_disconnect", R"({"sessionId":"s2"})");
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.json, "null");
  EXPECT_TRUE(app.session_live());
  EXPECT_EQ(peers.relay_side().receive(100ms), std::nullopt);

  auto own = app.call("chrome_disconnect", R"({"sessionId":"s1"})");
  EXPECT_TRUE(own.ok);
  EXPECT_TRUE(peers.relay_side().wait_ended());
  EXPECT_TRUE(peers.chrome_side().wait_ended());
  EXPECT_TRUE(eventually([&] { return !app.session_live(); }));
  EXPECT_TRUE(app.call("chrome_disconnect", R"({"sessionId":"s1"})").ok);
}

}  // namespace
}  // namespace quorval::testing
