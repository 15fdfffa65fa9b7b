// The DevTools broker's loop against a scripted Chrome on a real loopback WebSocket: id mapping,
// refusals, resets when a client is replaced or leaves, and the faults that end it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "chrome/devtools_broker.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/runtime.h"
#include "devtools/ws_peer.h"
#include "support/json_values.h"

namespace quorval::chrome {
namespace {

using namespace std::chrono_literals;
using testing::WsPeer;
using testing::WsPeerConnection;

using quorval::testing::json;

class BrokerRig {
 public:
  BrokerRig() {
    core::WebSocketConnectRequest request;
    request.url = chrome_.url("/devtools/browser/rig");
    auto opened = runtime_.block_on(core::connect_websocket(runtime_.executor(), nullptr, std::move(request),
                                                            devtools_websocket_options()),
                                    5s);
    EXPECT_TRUE(opened && *opened);
    broker_.emplace(start_chrome_broker(runtime_, std::move(**opened)));
    chrome_side_ = chrome_.accept();
    EXPECT_TRUE(chrome_side_.has_value());
  }

  WsPeerConnection& chrome() { return *chrome_side_; }
  ChromeBroker& broker() { return *broker_; }

  // Attaches a client; unless told otherwise, reads the discovery switch that every attach sends.
  core::Receiver<JsonValue> attach(std::uint64_t client_id, bool allow_navigation = false,
                                   std::size_t capacity = kClientChannelCapacity,
                                   bool read_discovery = true) {
    auto [tx, rx] = core::channel<JsonValue>(capacity);
    EXPECT_TRUE(
        broker_->commands
            .try_send(BrokerAttach{"https://ehr.example", {}, std::move(tx), client_id, allow_navigation})
            .has_value());
    if (read_discovery) expect_discovery();
    return std::move(rx);
  }
  void expect_discovery() {
    auto message = json(chrome_side_->receive().value_or("null"));
    ASSERT_TRUE(message.is_object());
    EXPECT_TRUE(message.find("id") && message.find("id")->is_negative_integer());
    message.set("id", 0);
    EXPECT_EQ(core::write_json(message).value_or(""),
              R"({"id":0,"method":"Target.setDiscoverTargets","params":{"discover":true}})");
  }
  // The broker's own "Runtime.enable" on a tab session it has just learnt of, under this id.
  void expect_runtime_on(const std::string& session, std::int64_t id) {
    EXPECT_EQ(chrome_side_->receive(), R"({"id":)" + std::to_string(id) +
                                           R"(,"method":"Runtime.enable","sessionId":")" + session + R"("})");
  }
  void request(std::uint64_t client_id, std::string_view text) {
    EXPECT_TRUE(broker_->commands.try_send(BrokerRequest{client_id, json(text)}).has_value());
  }
  void detach(std::uint64_t client_id) {
    EXPECT_TRUE(broker_->commands.try_send(BrokerDetach{client_id}).has_value());
  }
  // The next value for the client as text; "(closed)" once the channel has closed, "(none)" on time-out.
  std::string next(core::Receiver<JsonValue>& rx, std::chrono::milliseconds deadline = 5s) {
    auto r = runtime_.block_on(receive(runtime_.clock(), rx, deadline), deadline + 2s);
    return r.value_or("(none)");
  }
  bool broker_ends() { return broker_->task.join_blocking(5s).has_value(); }

 private:
  static boost::asio::awaitable<std::string> receive(core::Clock& clock, core::Receiver<JsonValue>& rx,
                                                     std::chrono::milliseconds deadline) {
    auto waiting = core::with_timeout(clock, deadline, rx.recv());
    auto got = co_await std::move(waiting);
    if (!got) co_return std::string("(none)");
    if (!*got) co_return std::string("(closed)");
    co_return core::write_json(**got).value_or("?");
  }

  core::Runtime runtime_;
  WsPeer chrome_;
  std::optional<ChromeBroker> broker_;
  std::optional<WsPeerConnection> chrome_side_;
};

TEST(Broker, ForwardsWithBrokerIdsAndAnswersWithTheClientsOwn) {
  BrokerRig rig;
  auto client = rig.attach(1);
  rig.request(1, R"({"id":70,"method":"Target.getTargets"})");
  EXPECT_EQ(rig.chrome().receive(), R"({"id":1,"method":"Target.getTargets"})");
  rig.request(1, R"({"id":71,"method":"Target.getTargets"})");
  EXPECT_EQ(rig.chrome().receive(), R"({"id":2,"method":"Target.getTargets"})");
  rig.chrome().send(R"({"id":2,"result":{"targetInfos":[{"targetId":"A","url":"https://ehr.example/x"},)"
                    R"({"targetId":"B","url":"https://mail.example/"}]}})");
  EXPECT_EQ(rig.next(client),
            R"({"id":71,"result":{"targetInfos":[{"targetId":"A","url":"https://ehr.example/x"}]}})");
  // A reply to an id the broker never gave out is dropped; the next real one still arrives.
  rig.chrome().send(R"({"id":99,"result":{}})");
  rig.chrome().send(R"({"id":1,"result":{"targetInfos":[]}})");
  EXPECT_EQ(rig.next(client), R"({"id":70,"result":{"targetInfos":[]}})");
}

TEST(Broker, RefusedRequestsAreAnsweredAndNeverReachChrome) {
  BrokerRig rig;
  auto client = rig.attach(1);
  rig.request(1, R"({"id":3,"method":"Runtime.evaluate","sessionId":"S","params":{"expression":"1"}})");
  EXPECT_EQ(
      rig.next(client),
      R"({"error":{"code":-32000,"message":"This Chrome connection is limited to the existing EHR tabs."},)"
      R"("id":3,"sessionId":"S"})");
  rig.request(1, R"({"method":"Browser.close"})");
  EXPECT_EQ(
      rig.next(client),
      R"({"error":{"code":-32000,"message":"This Chrome connection is limited to the existing EHR tabs."},)"
      R"("id":null})");
  // Requests naming another client are dropped without an answer.
  rig.request(2, R"({"id":4,"method":"Target.getTargets"})");
  EXPECT_EQ(rig.chrome().receive(200ms), std::nullopt);
  EXPECT_EQ(rig.next(client, 200ms), "(none)");
}

TEST(Broker, EventsOfTabsInScopeOnlyReachTheClient) {
  BrokerRig rig;
  auto client = rig.attach(1);
  rig.chrome().send(R"({"method":"Target.attachedToTarget","params":{"sessionId":"OUT",)"
                    R"("targetInfo":{"targetId":"T2","url":"https://mail.example/"}}})");
  rig.chrome().send(R"({"method":"Page.loadEventFired","sessionId":"OUT","params":{}})");
  rig.chrome().send(R"({"method":"Target.attachedToTarget","params":{"sessionId":"IN",)"
                    R"("targetInfo":{"targetId":"T1","url":"https://ehr.example/"}}})");
  rig.chrome().send(R"({"method":"Page.loadEventFired","sessionId":"IN","params":{}})");
  EXPECT_EQ(rig.next(client), R"({"method":"Target.attachedToTarget","params":{"sessionId":"IN",)"
                              R"("targetInfo":{"targetId":"T1","url":"https://ehr.example/"}}})");
  EXPECT_EQ(rig.next(client), R"({"method":"Page.loadEventFired","params":{},"sessionId":"IN"})");
  // Only the tab in scope gets Runtime turned on, before the client hears of it.
  rig.expect_runtime_on("IN", -2);
  EXPECT_EQ(rig.chrome().receive(200ms), std::nullopt);
}

TEST(Broker, ScriptsGoToTheMainWorldChromeAnnouncedAndNowhereBeforeIt) {
  BrokerRig rig;
  auto client = rig.attach(1);
  rig.chrome().send(R"({"method":"Target.attachedToTarget","params":{"sessionId":"IN",)"
                    R"("targetInfo":{"targetId":"T1","url":"https://ehr.example/"}}})");
  rig.expect_runtime_on("IN", -2);
  EXPECT_NE(rig.next(client), "(none)");
  rig.request(1, R"({"id":8,"method":"Runtime.evaluate","sessionId":"IN","params":{"expression":"1"}})");
  EXPECT_EQ(rig.next(client),
            R"({"error":{"code":-32000,"message":"No page of this EHR tab is ready to run scripts yet; )"
            R"(try again once it has loaded."},"id":8,"sessionId":"IN"})");
  // Chrome answers the broker's own enable with the tab's contexts; the client, which has not turned
  // Runtime on, is not told of them.
  rig.chrome().send(R"({"method":"Runtime.executionContextCreated","sessionId":"IN","params":{"context":)"
                    R"({"id":1,"origin":"https://ehr.example","uniqueId":"U-1","auxData":{"isDefault":true,)"
                    R"("frameId":"T1"}}}})");
  rig.chrome().send(R"({"id":-2,"result":{},"sessionId":"IN"})");
  // Chrome's messages are taken in order: once this one is through, so are those before it.
  rig.chrome().send(R"({"method":"Page.loadEventFired","sessionId":"IN","params":{}})");
  EXPECT_EQ(rig.next(client), R"({"method":"Page.loadEventFired","params":{},"sessionId":"IN"})");
  rig.request(1, R"({"id":9,"method":"Runtime.evaluate","sessionId":"IN","params":{"expression":"1"}})");
  EXPECT_EQ(rig.chrome().receive(),
            R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1","uniqueContextId":"U-1"},)"
            R"("sessionId":"IN"})");
  // The reply to the broker's own request reached no one.
  EXPECT_EQ(rig.next(client, 200ms), "(none)");

  // The client turns Runtime on: Chrome, on already, answers at once; the client hears of the live
  // context first, as it would have from Chrome.
  rig.request(1, R"({"id":10,"method":"Runtime.enable","sessionId":"IN"})");
  EXPECT_EQ(rig.chrome().receive(), R"({"id":2,"method":"Runtime.enable","sessionId":"IN"})");
  rig.chrome().send(R"({"id":2,"result":{},"sessionId":"IN"})");
  EXPECT_EQ(rig.next(client),
            R"({"method":"Runtime.executionContextCreated","params":{"context":)"
            R"({"auxData":{"frameId":"T1","isDefault":true},"id":1,"origin":"https://ehr.example",)"
            R"("uniqueId":"U-1"}},"sessionId":"IN"})");
  EXPECT_EQ(rig.next(client), R"({"id":10,"result":{},"sessionId":"IN"})");
  rig.chrome().send(R"({"method":"Runtime.executionContextsCleared","sessionId":"IN","params":{}})");
  EXPECT_EQ(rig.next(client),
            R"({"method":"Runtime.executionContextsCleared","params":{},"sessionId":"IN"})");
}

TEST(Broker, TabThatLeavesScopeWhileARequestIsOnItsWayAnswersWithTheRefusal) {
  BrokerRig rig;
  auto client = rig.attach(1, true);
  rig.chrome().send(R"({"method":"Target.attachedToTarget","params":{"sessionId":"IN",)"
                    R"("targetInfo":{"targetId":"T1","url":"https://ehr.example/"}}})");
  rig.expect_runtime_on("IN", -2);
  EXPECT_NE(rig.next(client), "(none)");
  rig.request(1, R"({"id":8,"method":"Page.getFrameTree","sessionId":"IN"})");
  EXPECT_EQ(rig.chrome().receive(), R"({"id":1,"method":"Page.getFrameTree","sessionId":"IN"})");
  // The broker's own discovery shows the move; the client, which never asked, is not told of it.
  rig.chrome().send(
      R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"T1","url":"https://mail.example/"}}})");
  rig.chrome().send(R"({"id":1,"result":{"result":{"value":"mail"}},"sessionId":"IN"})");
  EXPECT_EQ(
      rig.next(client),
      R"({"error":{"code":-32000,"message":"This Chrome connection is limited to the existing EHR tabs."},)"
      R"("id":8,"sessionId":"IN"})");

  // A tab opened blank is announced when it reaches the scope, also without discovery asked.
  rig.chrome().send(R"({"method":"Target.attachedToTarget","params":{"sessionId":"NEW",)"
                    R"("targetInfo":{"targetId":"T2","url":"about:blank"}}})");
  rig.chrome().send(
      R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"T2","url":"https://ehr.example/n"}}})");
  EXPECT_EQ(rig.next(client), R"({"method":"Target.attachedToTarget","params":{"sessionId":"NEW",)"
                              R"("targetInfo":{"targetId":"T2","url":"https://ehr.example/n"}}})");
  rig.expect_runtime_on("NEW", -3);
  EXPECT_EQ(rig.next(client, 200ms), "(none)");
}

TEST(Broker, NewClientFirstResetsChromeAndNeverSeesTheOldClientsReplies) {
  BrokerRig rig;
  auto first = rig.attach(1);
  for (const char* session : {"S1", "S2"}) {
    rig.chrome().send(std::string(R"({"method":"Target.attachedToTarget","params":{"sessionId":")") +
                      session + R"(","targetInfo":{"targetId":"T","url":"https://ehr.example/"}}})");
  }
  rig.chrome().send(R"({"method":"Target.attachedToTarget","params":{"sessionId":"S3",)"
                    R"("targetInfo":{"targetId":"U","url":"https://mail.example/"}}})");
  rig.chrome().send(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S2"}})");
  // Chrome's messages are taken in order: once the detach is through, every session is known.
  for (int i = 0; i < 2; ++i) EXPECT_NE(rig.next(first), "(none)");
  EXPECT_EQ(rig.next(first), R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S2"}})");
  rig.expect_runtime_on("S1", -2);
  rig.expect_runtime_on("S2", -3);
  rig.request(1, R"({"id":5,"method":"Target.getTargets"})");
  EXPECT_EQ(rig.chrome().receive(), R"({"id":1,"method":"Target.getTargets"})");

  auto second = rig.attach(2, false, kClientChannelCapacity, false);
  // The first attach's discovery switch took -1, the two sessions' Runtime -2 and -3.
  EXPECT_EQ(rig.chrome().receive(),
            R"({"id":-4,"method":"Target.setAutoAttach","params":{"autoAttach":false,"flatten":true,)"
            R"("waitForDebuggerOnStart":false}})");
  EXPECT_EQ(rig.chrome().receive(),
            R"({"id":-5,"method":"Target.setDiscoverTargets","params":{"discover":false}})");
  // One detach per session Chrome still reported, out-of-scope ones too, in the set's order.
  std::set<std::string> sessions;
  std::set<std::int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto detach = json(rig.chrome().receive().value_or("null"));
    ASSERT_TRUE(detach.is_object());
    EXPECT_EQ(detach.find("method")->as_string(), "Target.detachFromTarget");
    sessions.insert(detach.find("params")->find("sessionId")->as_string());
    ids.insert(detach.find("id")->as_negative_integer());
  }
  EXPECT_EQ(sessions, (std::set<std::string>{"S1", "S3"}));
  EXPECT_EQ(ids, (std::set<std::int64_t>{-6, -7}));
  // The new client gets discovery switched on again.
  EXPECT_EQ(rig.chrome().receive(),
            R"({"id":-8,"method":"Target.setDiscoverTargets","params":{"discover":true}})");

  // The old client's channel is closed, and the reply to its request goes nowhere.
  EXPECT_EQ(rig.next(first), "(closed)");
  rig.chrome().send(R"({"id":1,"result":{"targetInfos":[]}})");
  rig.chrome().send(R"({"id":-1,"result":{}})");
  rig.request(2, R"({"id":6,"method":"Target.getTargets"})");
  EXPECT_EQ(rig.chrome().receive(), R"({"id":2,"method":"Target.getTargets"})");
  rig.chrome().send(R"({"id":2,"result":{"targetInfos":[]}})");
  EXPECT_EQ(rig.next(second), R"({"id":6,"result":{"targetInfos":[]}})");
}

TEST(Broker, DetachOfTheCurrentClientResetsChrome) {
  BrokerRig rig;
  auto client = rig.attach(1);
  rig.detach(9);  // not the current client: ignored
  rig.detach(1);
  EXPECT_EQ(rig.chrome().receive(),
            R"({"id":-2,"method":"Target.setAutoAttach","params":{"autoAttach":false,"flatten":true,)"
            R"("waitForDebuggerOnStart":false}})");
  EXPECT_EQ(rig.chrome().receive(),
            R"({"id":-3,"method":"Target.setDiscoverTargets","params":{"discover":false}})");
  EXPECT_EQ(rig.next(client), "(closed)");
  rig.request(1, R"({"id":1,"method":"Target.getTargets"})");
  EXPECT_EQ(rig.chrome().receive(200ms), std::nullopt);
}

TEST(Broker, AllowedRequestWithoutIdEndsIt) {
  BrokerRig rig;
  auto client = rig.attach(1);
  rig.request(1, R"({"method":"Target.getTargets"})");
  EXPECT_TRUE(rig.broker_ends());
  EXPECT_EQ(rig.next(client), "(closed)");
  EXPECT_TRUE(rig.chrome().wait_ended());
}

TEST(Broker, ChromeMessagesThatAreNotJsonTextEndIt) {
  for (int variant = 0; variant < 3; ++variant) {
    BrokerRig rig;
    auto client = rig.attach(1);
    if (variant == 0) rig.chrome().send("{not json");
    if (variant == 1) rig.chrome().send_binary("{}");
    if (variant == 2) rig.chrome().drop();
    EXPECT_TRUE(rig.broker_ends()) << variant;
    EXPECT_EQ(rig.next(client), "(closed)") << variant;
  }
}

TEST(Broker, ClientThatCannotKeepUpEndsIt) {
  BrokerRig rig;
  auto client = rig.attach(1, false, 1);
  rig.chrome().send(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"A"}})");
  rig.chrome().send(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"B"}})");
  EXPECT_TRUE(rig.broker_ends());
}

TEST(Broker, ChromesPingsAreAnswered) {
  BrokerRig rig;
  rig.chrome().ping("hb");
  rig.chrome().send(R"({"method":"Target.targetDestroyed","params":{"targetId":"A"}})");
  auto client = rig.attach(1);
  rig.request(1, R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_TRUE(rig.chrome().receive().has_value());
  EXPECT_TRUE(rig.chrome().wait_pongs(1));
  EXPECT_EQ(rig.chrome().pongs(), std::vector<std::string>{"hb"});
}

}  // namespace
}  // namespace quorval::chrome
