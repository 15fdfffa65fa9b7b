#include <gtest/gtest.h>

#include "relay/relay_fixture.h"

namespace quorval::chrome_extension::test {
namespace {

using namespace std::chrono_literals;

// Holds a remote-debugging session whose task runs until the test lets it go.
struct LiveDevtoolsSession {
  explicit LiveDevtoolsSession(core::Runtime& runtime, chrome::ChromeState& chrome) : chrome_(chrome) {
    auto [tx, rx] = core::oneshot<std::monostate>();
    release_.emplace(std::move(tx));
    auto task = runtime.spawn([](core::OneshotReceiver<std::monostate> r) -> boost::asio::awaitable<void> {
      (void)co_await r.receive();
    }(std::move(rx)));
    auto slot = chrome.session.lock();
    **slot = chrome::ChromeSession{"devtools-1", std::move(task)};
  }
  void end() { release_.reset(); }
  std::optional<core::OneshotSender<std::monostate>> release_;
  chrome::ChromeState& chrome_;
};

TEST_F(RelayTest, ChecksAreReportedInTheirOrderBeforeAnythingIsSent) {
  auto all_bad = request();
  all_bad.relay_url = "no url";
  all_bad.ticket = "short";
  all_bad.origins = {};
  all_bad.task_profile = "General";
  EXPECT_EQ(connect(all_bad).error(), "Invalid relay URL");
  all_bad.relay_url = "ws://quorval.ai" + relay_path();
  EXPECT_EQ(connect(all_bad).error(), "Invalid Quorval relay destination");
  all_bad.relay_url = relay_url();
  EXPECT_EQ(connect(all_bad).error(), "Invalid relay ticket");
  all_bad.ticket = kTicket;
  EXPECT_EQ(connect(all_bad).error(), "Invalid website scope");
  all_bad.origins = {"https://ehr.example"};
  EXPECT_EQ(connect(all_bad).error(), "Unsupported extension task profile");

  refresh_error_ = "Extension discovery was interrupted";
  EXPECT_EQ(connect(request()).error(), "Extension discovery was interrupted");
  EXPECT_TRUE(extension_->commands().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RelayTest, ConnectIsRefusedWhileTheGateOrTheOtherPathIsHeld) {
  {
    auto held = gate_->mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(connect(request()).error(), chrome::kConnectInProgress);
  }
  LiveDevtoolsSession devtools(runtime_, *chrome_);
  EXPECT_EQ(connect(request()).error(), chrome::kOtherTransportLive);
  EXPECT_TRUE(extension_->commands().empty());

  // A session that ends within the wait lets the connect go on.
  serve_relay({svc::WsSilence{}});
  auto connecting = connect_async(request());
  std::this_thread::sleep_for(100ms);
  devtools.end();
  auto connected = connecting.join_blocking(kWait);
  ASSERT_TRUE(connected && *connected) << (connected ? connected->error() : connected.error().message);
  relays_.push_back(**connected);
}

TEST_F(RelayTest, RecordingHoldsTheExtension) {
  run([](ChromeExtensionState& s) -> boost::asio::awaitable<void> {
    auto slot = co_await s.recording.lock();
    *slot = TeachRecording{"rec_1", "gen", "recording"};
  }(state_));
  auto r = request();
  r.task_profile = "General";  // reported only after the recording
  EXPECT_EQ(connect(r).error(), "Quorval is learning a task in Chrome. Stop or discard the recording first.");
  EXPECT_TRUE(extension_->commands().empty());
}

TEST_F(RelayTest, InteractiveLeaseIsAcquiredAndTheRelayPresentsItsTicket) {
  serve_relay({svc::WsSilence{}});
  auto r = request();
  r.allow_navigation = true;
  auto relay = connect(r);
  ASSERT_TRUE(relay) << relay.error();

  auto acquire = extension_->commands("lease.acquire");
  ASSERT_EQ(acquire.size(), 1u);
  EXPECT_EQ(acquire[0].find("id")->as_string().size(), 64u);
  EXPECT_EQ(compact(*acquire[0].find("params")),
            R"({"allow_navigation":true,"generation":")" + relay->generation +
                R"(","origins":["https://ehr.example"],"task_id":"s1","task_profile":"general"})");
  EXPECT_EQ(relay->generation.size(), 64u);
  EXPECT_FALSE(relay->background);
  EXPECT_TRUE(extension_->commands("bridge.hello").empty());

  ASSERT_TRUE(server_.wait_for_ws_received(1, kWait));
  EXPECT_EQ(server_.ws_received()[0].data, R"({"ticket":")" + kTicket + R"("})");
  EXPECT_EQ(server_.ws_received()[0].target, relay_path());
  auto record = lease_record();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->same_relay(*relay));
  EXPECT_FALSE(relay_slot_empty());
}

TEST_F(RelayTest, ReviewedDocumentsNeverAsksForNavigation) {
  serve_relay({svc::WsSilence{}});
  auto r = request();
  r.task_profile = "reviewed_documents";
  r.allow_navigation = true;
  ASSERT_TRUE(connect(r));
  auto params = *extension_->commands("lease.acquire").at(0).find("params");
  EXPECT_FALSE(params.find("allow_navigation")->as_bool());
  EXPECT_EQ(params.find("task_profile")->as_string(), "reviewed_documents");
}

TEST_F(RelayTest, BackgroundLeaseNamesTheBotAndAsksHelloOncePerConnection) {
  serve_relay({svc::WsClose{1000, "done"}});
  auto first = connect(background_request());
  ASSERT_TRUE(first) << first.error();
  auto params = *extension_->commands("lease.acquire").at(0).find("params");
  EXPECT_EQ(compact(params), R"({"allow_navigation":false,"generation":")" + first->generation +
                                 R"(","mode":"background","origins":["https://ehr.example"],)"
                                 R"("owner":{"bot_id":"bot-1","bot_name":"Scribe"},"task_id":"s1",)"
                                 R"("task_profile":"general","ttl_s":120})");
  EXPECT_EQ(wait_end(*first), RelayEndReason::closed);

  serve_relay({svc::WsSilence{}}, "s2");
  auto second = connect(background_request("s2"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(extension_->commands("bridge.hello").size(), 1u);
}

TEST_F(RelayTest, BackgroundNeedsAnExtensionThatOffersBackgroundLeases) {
  extension_->set_handler([](const core::JsonValue& c) -> std::optional<core::JsonValue> {
    if (method_of(c) != "bridge.hello") return default_reply(c);
    auto result = core::JsonValue::object();
    result.set("protocol", 1);
    result.set("lease_modes", core::JsonValue::array({"foreground"}));
    return reply_to(c, result);
  });
  EXPECT_EQ(connect(background_request()).error(), kBackgroundUnsupported);
  EXPECT_TRUE(extension_->commands("lease.acquire").empty());

  extension_->disconnect();
  ASSERT_TRUE(wait_until([&] { return !connected(); }));
  EXPECT_EQ(connect(background_request()).error(), kBackgroundUnsupported);
}

TEST_F(RelayTest, LeaseRepliesThatDoNotGrantTheLeaseAreRefused) {
  struct Case {
    std::string reply;  // without "id"
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"message":"Origin not approved"}})", "Origin not approved"},
      {R"({"error":{"code":7}})", "Extension task scope rejected"},
      {R"({"result":{"protocol":2,"capabilities":["authorized_frames","reviewed_native_forms"]}})",
       std::string(kExtensionIncompatible)},
      {R"({"result":{"protocol":"1","capabilities":["authorized_frames","reviewed_native_forms"]}})",
       std::string(kExtensionIncompatible)},
      {R"({"result":{"protocol":1,"capabilities":["reviewed_native_forms"]}})",
       std::string(kExtensionIncompatible)},
      {R"({"result":{"protocol":1}})", std::string(kExtensionIncompatible)},
  };
  for (const auto& c : cases) {
    extension_->set_handler(
        [text = c.reply](const core::JsonValue& command) -> std::optional<core::JsonValue> {
          auto reply = parse(text);
          reply.set("id", *command.find("id"));
          return reply;
        });
    const auto releases = extension_->commands("lease.release").size();
    EXPECT_EQ(connect(request()).error(), c.sentence) << c.reply;
    // A refusal holds nothing; a result this desktop cannot use may hold the lease: it is released.
    const bool refused = c.reply.starts_with(R"({"error")");
    ASSERT_TRUE(wait_until([&] { return extension_->commands("lease.release").size() == releases + (refused ? 0 : 1); }))
        << c.reply;
  }
  EXPECT_TRUE(lease_record() == std::nullopt);
  EXPECT_TRUE(relay_slot_empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RelayTest, AnotherLiveRelayOwnsTheExtension) {
  serve_relay({svc::WsSilence{}});
  ASSERT_TRUE(connect(request()));
  // The same session and another interactive session are both refused; nothing asks for a yield.
  EXPECT_EQ(connect(request()).error(), kExtensionOwned);
  EXPECT_EQ(connect(request("s2")).error(), kExtensionOwned);
  EXPECT_EQ(relays_[0].run_state.get(), 0);
  EXPECT_EQ(extension_->commands("lease.acquire").size(), 1u);
}

TEST_F(RelayTest, AnInteractiveSessionTakesTheExtensionOverFromABackgroundBot) {
  serve_relay({svc::WsSilence{}}, "bot");
  auto bot = connect(background_request("bot"));
  ASSERT_TRUE(bot) << bot.error();
  serve_relay({svc::WsSilence{}}, "user");
  auto user = connect(request("user"));
  ASSERT_TRUE(user) << user.error();

  EXPECT_EQ(bot->end_reason.get(), static_cast<std::uint8_t>(RelayEndReason::yielded));
  ASSERT_TRUE(server_.wait_for_ws_closes(1, kWait));
  EXPECT_EQ(server_.ws_closes()[0].code, 1000);
  EXPECT_EQ(server_.ws_closes()[0].reason, "yielded");
  EXPECT_EQ(extension_->commands("lease.release").size(), 1u);
  auto record = lease_record();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->same_relay(*user));
}

}  // namespace
}  // namespace quorval::chrome_extension::test
