#include <gtest/gtest.h>

#include "chrome_extension/extension_commands.h"
#include "relay/relay_fixture.h"

namespace quorval::chrome_extension::test {
namespace {

using namespace std::chrono_literals;

const std::string kPageRead =
    R"({"id":"c1","method":"page.read","params":{"document_id":"d1","frame_id":3,"tab_id":"t1"}})";

class RelayCommandsTest : public RelayTest {
 protected:
  core::CommandResult disconnect(const std::string& session) {
    return run(chrome_extension_disconnect(nullptr, state_, session));
  }
  core::CommandResult preview(const std::string& session) {
    return run(chrome_extension_preview(state_, session));
  }

  // A live relay whose bot has read tab t1, frame 3, document d1.
  RelayAttachment observed_relay() {
    extension_->set_handler([this](const core::JsonValue& c) { return answer(c); });
    serve_relay({svc::WsSendText{kPageRead}, svc::WsReceive{}, svc::WsSilence{}});
    auto relay = connect(request());
    EXPECT_TRUE(relay) << relay.error();
    EXPECT_TRUE(server_.wait_for_ws_received(2, kWait));
    return *relay;
  }
  std::optional<core::JsonValue> answer(const core::JsonValue& c) {
    if (method_of(c) == "page.read") return reply_to(c, parse(R"({"title":"Chart"})"));
    if (method_of(c) == "page.preview") {
      std::lock_guard lock(preview_mutex_);
      return preview_reply_(c);
    }
    return default_reply(c);
  }
  void on_preview(std::function<core::JsonValue(const core::JsonValue&)> reply) {
    std::lock_guard lock(preview_mutex_);
    preview_reply_ = std::move(reply);
  }

  std::mutex preview_mutex_;
  std::function<core::JsonValue(const core::JsonValue&)> preview_reply_;  // guarded by preview_mutex_
};

// Ending a session keeps the extension's connection, so the next session does not wait out the
// extension's reconnect ("Chrome is connecting…" for about 5 s before).
TEST_F(RelayCommandsTest, DisconnectOfTheActiveSessionEndsItButKeepsTheConnectionForTheNext) {
  auto relay = observed_relay();
  EXPECT_EQ(disconnect("other").error(), "Another session owns the Chrome extension");
  EXPECT_TRUE(connected());
  EXPECT_EQ(relay.run_state.get(), 0);

  ASSERT_TRUE(disconnect("s1"));
  EXPECT_EQ(wait_end(relay), RelayEndReason::aborted);
  EXPECT_TRUE(relay_slot_empty());
  EXPECT_TRUE(connected());
  EXPECT_FALSE(extension_->saw_end());
  // The aborted pump gives nothing back; the disconnect gives the lease back for it.
  auto released = extension_->commands("lease.release");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(compact(*released.at(0).find("params")),
            R"({"generation":")" + relay.generation + R"(","task_id":"s1"})");

  // Back to back: the next session connects on the same link at once.
  serve_relay({svc::WsSendText{kPageRead}, svc::WsReceive{}, svc::WsSilence{}});
  auto next = connect(request());
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(next->generation, relay.generation);
  EXPECT_FALSE(extension_->saw_end());
  ASSERT_TRUE(disconnect("s1"));
}

TEST_F(RelayCommandsTest, DisconnectWithoutASessionKeepsTheConnectionOnlyForARecording) {
  run([](ChromeExtensionState& s) -> boost::asio::awaitable<void> {
    auto slot = co_await s.recording.lock();
    *slot = TeachRecording{"rec_1", "gen", "recording"};
  }(state_));
  ASSERT_TRUE(disconnect("s1"));
  // The disconnect ends the connection only by firing its stop signal, before it returns: the
  // signal is still there, and a command after it is answered on the same connection.
  EXPECT_TRUE(run([](ExtensionBridgeState& b) -> boost::asio::awaitable<bool> {
    auto stop = co_await b.connection_stop.lock();
    co_return stop->has_value();
  }(*state_.bridge)));
  auto asked = send(extension_command("page.read"));
  auto answered = result_of(asked);
  EXPECT_TRUE(answered) << (answered ? "" : answered.error());
  EXPECT_TRUE(connected());
  EXPECT_FALSE(extension_->saw_end());

  run([](ChromeExtensionState& s) -> boost::asio::awaitable<void> {
    auto slot = co_await s.recording.lock();
    slot->reset();
  }(state_));
  ASSERT_TRUE(disconnect("s1"));
  EXPECT_TRUE(wait_until([&] { return extension_->saw_end(); }));
}

TEST_F(RelayCommandsTest, PreviewAsksForTheLastObservedPage) {
  EXPECT_EQ(preview("s1").error(), "Waiting for Plavex to read an authorized tab");
  auto relay = observed_relay();
  on_preview([](const core::JsonValue& c) {
    return reply_to(c, parse(R"({"document_id":"d1","frame_id":3,"image":"png","tab_id":"t1",)"
                             R"("url":"file:///etc/hosts","session_id":"forged"})"));
  });
  auto shown = preview("s1");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->json, R"({"document_id":"d1","frame_id":3,"image":"png","method":"page.read",)"
                         R"("session_id":"s1","tab_id":"t1","url":""})");
  auto asked = extension_->commands("page.preview").at(0);
  EXPECT_EQ(compact(*asked.find("params")), R"({"document_id":"d1","frame_id":3,"generation":")" +
                                                relay.generation + R"(","tab_id":"t1","task_id":"s1"})");
  EXPECT_EQ(preview("other").error(), "Waiting for Plavex to read an authorized tab");
}

TEST_F(RelayCommandsTest, PreviewRefusesAnswersForAnotherTargetAndErrors) {
  observed_relay();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":{"message":42}})", "The browser preview is unavailable"},
      {R"({"error":{"message":"Tab closed"}})", "Tab closed"},
      {R"({"result":{"document_id":"d2","frame_id":3,"tab_id":"t1"}})",
       "The browser preview target changed; waiting for a fresh observation"},
      {R"({"result":{"document_id":"d1","frame_id":"3","tab_id":"t1"}})",
       "The browser preview target changed; waiting for a fresh observation"},
      {R"({"result":null})", "The browser preview target changed; waiting for a fresh observation"},
  };
  for (const auto& [reply, sentence] : cases) {
    on_preview([text = reply](const core::JsonValue& c) {
      auto r = parse(text);
      r.set("id", *c.find("id"));
      return r;
    });
    EXPECT_EQ(preview("s1").error(), sentence) << reply;
  }
}

TEST_F(RelayCommandsTest, PreviewOfAFinishedSessionIsRefused) {
  auto relay = observed_relay();
  // The relay slot now names another session.
  run([](ChromeExtensionState& s) -> boost::asio::awaitable<void> {
    auto slot = co_await s.relay_connection.lock();
    (*slot)->session_id = "s0";
  }(state_));
  EXPECT_EQ(preview("s1").error(), "This Plavex browser task is no longer active");
}

}  // namespace
}  // namespace quorval::chrome_extension::test
