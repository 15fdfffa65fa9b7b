// The bridge's connections on a real loopback listener: hello and admission, commands out and replies
// back by id, bridge events, and how a connection ends.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include <quorval/bridge_frame.hpp>
#include <quorval/socket_owner.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "bridge_fixture.h"
#include "chrome_extension/bridge_frames.h"
#include "chrome_extension/relay_connect.h"
#include "core/channel.h"
#include "core/logging.h"

namespace quorval::chrome_extension::test {
namespace {

class BridgeConnectionTest : public BridgeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }
};

TEST_F(BridgeConnectionTest, ValidHelloIsAnsweredWithTheReadyReplyAndGoesLive) {
  auto p = published();
  auto peer = connect_to(p.port);
  ASSERT_TRUE(peer.write_frame(hello_for(kExtensionId, p.token)));
  auto ready = peer.read_exact(48, fx::deadline_in(kWait));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->substr(0, 4), std::string("\x2c\x00\x00\x00", 4));
  EXPECT_EQ(ready->substr(4), fx::kBridgeReady);
  EXPECT_TRUE(wait_until([&] { return connected(); }));
}

TEST_F(BridgeConnectionTest, HelloFailingACheckIsClosedWithoutAReply) {
  auto p = published();
  std::string upper = p.token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == p.token) upper[0] = upper[0] == 'A' ? 'B' : 'A';
  const std::vector<std::string> hellos = {
      R"({"extension_id":")" + kExtensionId + R"(","protocol":1.0,"token":")" + p.token + R"("})",
      R"({"extension_id":")" + kExtensionId + R"(","protocol":"1","token":")" + p.token + R"("})",
      R"({"extension_id":")" + kExtensionId + R"(","token":")" + p.token + R"("})",
      hello_for(kExtensionId, upper),
      hello_for(kOtherExtensionId, p.token),
      R"([1])",
      "not json",
  };
  for (const auto& hello : hellos) {
    SCOPED_TRACE(hello);
    auto peer = connect_to(p.port);
    ASSERT_TRUE(peer.write_frame(hello));
    EXPECT_TRUE(peer.expect_end(fx::deadline_in(kWait)));
  }
  EXPECT_FALSE(connected());
}

TEST_F(BridgeConnectionTest, HelloWithAnUnknownExtraKeyIsAccepted) {
  auto p = published();
  auto peer = connect_to(p.port);
  ASSERT_TRUE(peer.write_frame(R"({"extension_id":")" + kExtensionId + R"(","protocol":1,"token":")" +
                               p.token + R"(","zz":true})"));
  auto ready = peer.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, fx::kBridgeReady);
}

bool logged(const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& ring, std::string_view text) {
  for (const auto& line : ring->last_formatted())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The extension in a second Chrome profile: its connection is refused with a reason it can read (it
// then backs off instead of starting a host every few seconds), and the live one keeps working. Each
// connect, refusal and drop is one info line, without the token.
TEST_F(BridgeConnectionTest, SecondLiveHelloIsRefusedWithAReasonAndTheFirstKeepsWorking) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto log = core::logger("quorval_desktop_lib::chrome_extension::bridge");
  log->sinks().push_back(ring);
  auto first = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  EXPECT_TRUE(wait_until([&] { return logged(ring, "Chrome extension connected"); }));
  auto p = published();
  auto second = connect_to(p.port);
  ASSERT_TRUE(second.write_frame(hello_for(kExtensionId, p.token)));
  EXPECT_EQ(second.read_frame(fx::deadline_in(kWait)).value_or("<none>"),
            R"({"message":"Quorval desktop is already connected to Quorval in another Chrome profile.",)"
            R"("reason":"another_connection","type":"quorval.bridge.refused"})");
  EXPECT_TRUE(second.expect_end(fx::deadline_in(kWait)));
  EXPECT_TRUE(logged(ring, "Refused a second Chrome extension connection"));

  auto reply = send(parse(R"({"id":"a1","method":"tab.list","params":{}})"));
  auto command = first.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, R"({"id":"a1","method":"tab.list","params":{}})");
  ASSERT_TRUE(first.write_frame(R"({"id":"a1","result":[]})"));
  auto got = result_of(reply);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(compact(*got), R"({"id":"a1","result":[]})");

  // Once the live one has gone, the next hello with the current token is admitted.
  first.close();
  ASSERT_TRUE(wait_until([&] { return !connected(); }));
  EXPECT_TRUE(wait_until([&] { return logged(ring, "Chrome extension disconnected"); }));
  auto third = connect_live();
  EXPECT_TRUE(wait_until([&] { return connected(); }));

  // A bridge that admits nobody (the extension in several profiles) says so too.
  state_.bridge->accepting.store(false);
  auto fourth = connect_to(p.port);
  ASSERT_TRUE(fourth.write_frame(hello_for(kExtensionId, p.token)));
  auto refusal = fourth.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find(R"("reason":"not_accepting")"), std::string::npos) << *refusal;
  EXPECT_TRUE(fourth.expect_end(fx::deadline_in(kWait)));
  for (const auto& line : ring->last_formatted()) EXPECT_EQ(line.find(p.token), std::string::npos) << line;
  log->sinks().pop_back();
}

TEST_F(BridgeConnectionTest, RepliesAreMatchedByIdWhateverTheirOrder) {
  std::atomic<bool> hook_called{false};
  set_extension_stop_hook(*state_.bridge, [&] { hook_called.store(true); });
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  std::vector<core::TaskHandle<ExtensionReply>> replies;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto command = extension_command("page.read", parse(R"({"n":)" + std::to_string(i) + "}"));
    ids.push_back(command.find("id")->as_string());
    replies.push_back(send(std::move(command)));
  }
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto frame = peer.read_frame(fx::deadline_in(kWait));
    ASSERT_TRUE(frame);
    auto value = parse(*frame);
    seen.push_back(value.find("id")->as_string());
    EXPECT_EQ(value.find("method")->as_string(), "page.read");
  }
  // Answered in reverse order, the last one in two pieces, around an unknown reply and an event that
  // carries an id no command holds (ignored, not taken for an event).
  ASSERT_TRUE(peer.write_frame(R"({"id":")" + seen[2] + R"(","result":")" + seen[2] + R"("})"));
  ASSERT_TRUE(peer.write_frame(R"({"id":"nobody","result":0})"));
  ASSERT_TRUE(peer.write_frame(R"({"event":"stop_all","id":"nobody","type":"quorval.bridge.event"})"));
  ASSERT_TRUE(peer.write_frame(R"({"error":null,"id":")" + seen[1] + R"(","result":")" + seen[1] + R"("})"));
  std::string last = R"({"error":{"message":"no tab"},"id":")" + seen[0] + R"("})";
  ASSERT_TRUE(peer.write_header(static_cast<std::uint32_t>(last.size())));
  ASSERT_TRUE(peer.write_raw(last.substr(0, 10)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(peer.write_raw(last.substr(10)));

  for (std::size_t i = 0; i < 3; ++i) {
    auto got = result_of(replies[i]);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->find("id")->as_string(), ids[i]);
    if (ids[i] == seen[0]) {
      EXPECT_EQ(compact(*got), last);
    } else {
      EXPECT_EQ(got->find("result")->as_string(), ids[i]);
    }
  }
  EXPECT_FALSE(hook_called.load());
}

TEST_F(BridgeConnectionTest, CommandsWithoutOrWithADuplicateIdAreRefusedAndTheConnectionStays) {
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  auto first = send(parse(R"({"id":"dup","method":"m","params":{}})"));
  auto command = peer.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(command);

  auto second = send(parse(R"({"id":"dup","method":"m","params":{}})"));
  auto second_reply = result_of(second);
  ASSERT_FALSE(second_reply);
  EXPECT_EQ(second_reply.error(), "Duplicate in-flight operation");
  for (const char* text : {R"({"method":"m","params":{}})", R"({"id":7,"method":"m","params":{}})"}) {
    auto missing = send(parse(text));
    auto reply = result_of(missing);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Missing request identity");
  }

  ASSERT_TRUE(peer.write_frame(R"({"id":"dup","result":"first"})"));
  auto got = result_of(first);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->find("result")->as_string(), "first");
}

// A command whose caller gave up (its deadline passed) gives up its reply slot: an extension that
// leaves commands unanswered cannot make a long-lived connection hold one slot per command. Its late
// reply is dropped, and its id stays refused while the extension may still be running it.
TEST_F(BridgeConnectionTest, ACallerThatGaveUpLeavesNoReplySlotAndItsLateReplyIsDropped) {
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  for (const char* id : {"late-1", "late-2", "late-3"}) {
    auto given_up = send(parse(std::string(R"({"id":")") + id + R"(","method":"m","params":{}})"), 50ms);
    auto reply = result_of(given_up);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), std::string(kCommandTimedOut));
    ASSERT_TRUE(peer.read_frame(fx::deadline_in(kWait)));
  }
  auto waiting = send(parse(R"({"id":"w1","method":"m","params":{}})"));
  ASSERT_TRUE(peer.read_frame(fx::deadline_in(kWait)));
  EXPECT_TRUE(wait_until([&] { return state_.bridge->reply_slots.load() == 1; }))
      << state_.bridge->reply_slots.load() << " slots for one waiting caller";

  auto reused = send(parse(R"({"id":"late-1","method":"m","params":{}})"));
  auto refused = result_of(reused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Duplicate in-flight operation");
  ASSERT_TRUE(peer.write_frame(R"({"id":"late-2","result":"late"})"));
  ASSERT_TRUE(peer.write_frame(R"({"id":"w1","result":"mine"})"));
  auto got = result_of(waiting);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->find("result")->as_string(), "mine");
  EXPECT_EQ(state_.bridge->reply_slots.load(), 0u);
  EXPECT_TRUE(connected());
}

// The host passes a number beyond the double range; the frame is refused alone and the connection
// carries on, so a page's value cannot cut the browser off.
TEST_F(BridgeConnectionTest, AFrameWithANumberBeyondTheDoubleRangeIsDroppedAlone) {
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  auto waiting = send(parse(R"({"id":"n1","method":"m","params":{}})"));
  ASSERT_TRUE(peer.read_frame(fx::deadline_in(kWait)));
  ASSERT_TRUE(peer.write_frame("[1e400]"));
  ASSERT_TRUE(peer.write_frame(R"({"id":"n1","result":{"x":-1e400}})"));
  ASSERT_TRUE(peer.write_frame(R"({"id":"n1","result":"kept"})"));
  auto got = result_of(waiting);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->find("result")->as_string(), "kept");
  EXPECT_TRUE(connected());
  EXPECT_EQ(parse_extension_payload("[1e400]").error(), kUnreadableNumber);
}

TEST_F(BridgeConnectionTest, ConnectionEndTellsEveryWaitingCommand) {
  // Each way the extension's side can end: closing, an oversized length, a payload that is no JSON.
  const std::vector<std::function<void(fx::FramedStream&)>> endings = {
      [](fx::FramedStream& s) { s.close(); },
      [](fx::FramedStream& s) { (void)s.write_header(bridge_frame::kMaxLength + 1); },
      [](fx::FramedStream& s) { (void)s.write_header(0); },
      [](fx::FramedStream& s) { (void)s.write_frame(R"({"id":"x"} {"id":"y"})"); },
      [](fx::FramedStream& s) { (void)s.write_frame("{\"id\":\"\xff\"}"); },
  };
  for (std::size_t e = 0; e < endings.size(); ++e) {
    SCOPED_TRACE(e);
    auto peer = connect_live();
    ASSERT_TRUE(wait_until([&] { return connected(); }));
    std::vector<core::TaskHandle<ExtensionReply>> replies;
    for (int i = 0; i < 3; ++i) {
      replies.push_back(send(extension_command("page.read")));
      ASSERT_TRUE(peer.read_frame(fx::deadline_in(kWait)));
    }
    endings[e](peer);
    for (auto& r : replies) {
      auto got = result_of(r);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Extension disconnected. Any in-flight write has an uncertain outcome.");
    }
    if (peer.is_open()) {
      EXPECT_TRUE(peer.expect_end(fx::deadline_in(kWait)));
    }
    ASSERT_TRUE(wait_until([&] { return !connected(); }));
    // The slot keeps the closed sender until a new connection replaces it.
    auto after = send(extension_command("page.read"));
    auto got = result_of(after);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Extension disconnected");
  }
}

TEST_F(BridgeConnectionTest, OversizedCommandFailsAloneAndTheConnectionAndOtherCommandsCarryOn) {
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  auto waiting = send(parse(R"({"id":"w1","method":"page.fill","params":{}})"));
  auto first = peer.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(first);

  auto params = core::JsonValue::object();
  params.set("blob", std::string(bridge_frame::kMaxLength, 'x'));
  auto big = send(extension_command("page.fill", std::move(params)));
  auto got = result_of(big);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Bridge command exceeds size limit");

  // The write already out is not made uncertain, and the next command goes out as usual.
  EXPECT_TRUE(connected());
  auto next = send(parse(R"({"id":"n1","method":"tab.list","params":{}})"));
  auto second = peer.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"({"id":"n1","method":"tab.list","params":{}})");
  ASSERT_TRUE(peer.write_frame(R"({"id":"w1","result":1})"));
  ASSERT_TRUE(peer.write_frame(R"({"id":"n1","result":2})"));
  auto w = result_of(waiting);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(compact(*w), R"({"id":"w1","result":1})");
  auto n = result_of(next);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(compact(*n), R"({"id":"n1","result":2})");
}

TEST_F(BridgeConnectionTest, LargestFrameTravelsBothWays) {
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  // {"id":"big","method":"m","params":{"s":"..."}} at exactly the frame limit.
  const std::string frame_start = R"({"id":"big","method":"m","params":{"s":")";
  const std::string frame_end = R"("}})";
  auto params = core::JsonValue::object();
  params.set("s", std::string(bridge_frame::kMaxLength - frame_start.size() - frame_end.size(), 'y'));
  auto command = core::JsonValue::object();
  command.set("id", "big");
  command.set("method", "m");
  command.set("params", std::move(params));
  auto reply = send(std::move(command));
  auto frame = peer.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), bridge_frame::kMaxLength);
  const std::string answer_start = R"({"id":"big","result":")";
  ASSERT_TRUE(peer.write_frame(answer_start +
                               std::string(bridge_frame::kMaxLength - answer_start.size() - 2, 'z') + "\"}"));
  auto got = result_of(reply);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->find("result")->as_string().size(), bridge_frame::kMaxLength - answer_start.size() - 2);
}

TEST_F(BridgeConnectionTest, StopAllMarksTheLeaseStoppedAndCallsTheStopHookOnce) {
  std::atomic<int> calls{0};
  set_extension_stop_hook(*state_.bridge, [&] { calls.fetch_add(1); });
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));

  // Without a lease the hook is still called; an id of null still makes an event.
  ASSERT_TRUE(peer.write_frame(R"({"event":"stop_all","id":null,"type":"quorval.bridge.event"})"));
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));

  ExtensionLease lease{"task-1", "gen-1", core::StatusValue(1)};
  run([](std::shared_ptr<ExtensionBridgeState> s, ExtensionLease l) -> boost::asio::awaitable<void> {
    auto guard = co_await s->extension_lease.lock();
    *guard = std::move(l);
  }(state_.bridge, lease));
  ASSERT_TRUE(peer.write_frame(R"({"event":"stop_all","task_id":"other","type":"quorval.bridge.event"})"));
  ASSERT_TRUE(wait_until([&] { return calls.load() == 2; }));
  EXPECT_EQ(lease.run_state.get(), 2);
}

TEST_F(BridgeConnectionTest, LeaseExpiredActsOnlyOnTheMatchingLease) {
  std::atomic<int> calls{0};
  set_extension_stop_hook(*state_.bridge, [&] { calls.fetch_add(1); });
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  ExtensionLease lease{"task-1", "gen-1", core::StatusValue(1)};
  run([](std::shared_ptr<ExtensionBridgeState> s, ExtensionLease l) -> boost::asio::awaitable<void> {
    auto guard = co_await s->extension_lease.lock();
    *guard = std::move(l);
  }(state_.bridge, lease));

  for (
      const char* frame : {
          R"({"event":"lease_expired","generation":1,"task_id":"task-1","type":"quorval.bridge.event"})",
          R"({"event":"lease_expired","generation":"gen-1","task_id":"task-2","type":"quorval.bridge.event"})",
          R"({"event":"lease_expired","generation":"gen-1","id":"x","task_id":"task-1","type":"quorval.bridge.event"})",
          R"({"event":"unknown","type":"quorval.bridge.event"})",
      })
    ASSERT_TRUE(peer.write_frame(frame));
  // A round trip after them shows they were all handled.
  auto probe = send(parse(R"({"id":"p","method":"m","params":{}})"));
  ASSERT_TRUE(peer.read_frame(fx::deadline_in(kWait)));
  ASSERT_TRUE(peer.write_frame(R"({"id":"p","result":null})"));
  ASSERT_TRUE(result_of(probe));
  EXPECT_EQ(lease.run_state.get(), 1);

  ASSERT_TRUE(peer.write_frame(
      R"({"event":"lease_expired","generation":"gen-1","task_id":"task-1","type":"quorval.bridge.event"})"));
  ASSERT_TRUE(wait_until([&] { return lease.run_state.get() == 3; }));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(BridgeConnectionTest, LostExtensionIsReportedForTheWatchedLeaseOnce) {
  run([](std::shared_ptr<ExtensionBridgeState> s) -> boost::asio::awaitable<void> {
    auto store = co_await s->activity_store.lock();
    store->entries.push_back(ActivityEntry{"task-1", "gen-1"});
    store->latest = ActivityEntry{"task-1", "gen-1"};
  }(state_.bridge));
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  auto command =
      send(parse(R"({"id":"c","method":"page.read","params":{"generation":"gen-1","task_id":"task-1"}})"));
  ASSERT_TRUE(peer.read_frame(fx::deadline_in(kWait)));
  peer.close();
  ASSERT_FALSE(result_of(command));
  ASSERT_TRUE(wait_until([&] { return !events().empty(); }));
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "chrome-extension-activity");
  EXPECT_EQ(compact(got[0].second), R"({"phase":"disconnected","session_id":"task-1"})");
  bool emptied = run([](std::shared_ptr<ExtensionBridgeState> s) -> boost::asio::awaitable<bool> {
    auto store = co_await s->activity_store.lock();
    co_return store->entries.empty() && !store->latest;
  }(state_.bridge));
  EXPECT_TRUE(emptied);
}

TEST_F(BridgeConnectionTest, CommandWithNoConnectionFailsAtOnce) {
  auto reply = send(extension_command("bridge.hello"));
  auto got = result_of(reply);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Chrome is connecting. Enable Plavex in the Quorval extension settings if needed.");
}

TEST_F(BridgeConnectionTest, UnansweredCommandTimesOut) {
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  auto reply = send(extension_command("page.read"), 100ms);
  auto got = result_of(reply);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Extension command timed out. Inspect current state before retrying any write.");
}

// A connection that has stopped taking commands: its channel is full and nobody reads it.
class StalledConnection {
 public:
  explicit StalledConnection(ExtensionBridgeState& bridge) {
    auto [sender, receiver] = core::channel<ExtensionCommandItem>(kCommandChannelCapacity);
    for (std::size_t i = 0; i < kCommandChannelCapacity; ++i) {
      auto [reply, kept] = core::oneshot<ExtensionReply>();
      EXPECT_TRUE(sender.try_send(ExtensionCommandItem{extension_command("page.read"), std::move(reply)}));
      replies_.push_back(std::move(kept));
    }
    receiver_.emplace(std::move(receiver));
    install_ = [&bridge, sender]() -> boost::asio::awaitable<void> {
      auto slot = co_await bridge.connection_sender.lock();
      *slot = ConnectionSender{sender, bridge.next_connection_serial++};
    };
  }
  boost::asio::awaitable<void> install() { return install_(); }

 private:
  std::optional<core::Receiver<ExtensionCommandItem>> receiver_;
  std::vector<core::OneshotReceiver<ExtensionReply>> replies_;
  std::function<boost::asio::awaitable<void>()> install_;
};

TEST_F(BridgeConnectionTest, TheDeadlineCoversTheWaitForRoomInAFullChannel) {
  StalledConnection stalled(*state_.bridge);
  run(stalled.install());
  auto started = std::chrono::steady_clock::now();
  auto reply = send(extension_command("page.read"), 100ms);
  auto got = result_of(reply);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "The Quorval extension is not taking commands right now. Nothing was sent; try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWait / 2);
}

// A clock whose every sleep is over at once, after `at_sleep` ran: room in the channel appears in the
// same instant as the deadline.
class InstantClock final : public core::Clock {
 public:
  explicit InstantClock(std::function<void()> at_sleep) : at_sleep_(std::move(at_sleep)) {}
  core::MonoTime now() const override { return std::chrono::steady_clock::now(); }
  core::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep_until(core::MonoTime) override {
    at_sleep_();
    co_return;
  }

 private:
  std::function<void()> at_sleep_;
};

boost::asio::awaitable<void> install_sender(ExtensionBridgeState& bridge, core::Sender<ExtensionCommandItem> sender) {
  auto slot = co_await bridge.connection_sender.lock();
  *slot = ConnectionSender{std::move(sender), bridge.next_connection_serial++};
}

// The deadline and the room in the channel come in the same instant: the command was queued and the
// extension runs it, so the caller is never told "Nothing was sent".
TEST_F(BridgeConnectionTest, ACommandQueuedAsTheDeadlineFiresIsNeverReportedUnsent) {
  auto made = core::channel<ExtensionCommandItem>(1);
  auto receiver = std::move(made.second);
  auto stalled = core::oneshot<ExtensionReply>();
  ASSERT_TRUE(made.first.try_send(ExtensionCommandItem{extension_command("page.read"), std::move(stalled.first)}));
  run(install_sender(*state_.bridge, made.first));
  int sleeps = 0;
  InstantClock clock([&] {
    // The first sleep frees the room; later ones take the queued command and answer it.
    auto item = receiver.try_recv();
    if (item && ++sleeps > 1) item->reply.send(parse(R"({"id":"race","result":"ran"})"));
  });
  auto got = run(send_extension_command(*state_.bridge, parse(R"({"id":"race","method":"page.read","params":{}})"),
                                        clock, 10s));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->find("result")->as_string(), "ran");
}

// An owner lookup that the test lets go of: the lookup of one chosen connection waits until opened.
struct HeldLookup {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;       // guarded by mutex
  bool entered = false;  // guarded by mutex; the held lookup has begun
  bool open = false;     // guarded by mutex
  bool returned = false;  // guarded by mutex; the held lookup has answered

  std::optional<uid_t> look(int fd, int held_call) {
    std::unique_lock lock(mutex);
    if (++calls == held_call) {
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      returned = true;
    }
    return socket_owner::peer_socket_owner(fd);
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return entered; });
  }
  bool has_returned() {
    std::lock_guard lock(mutex);
    return returned;
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// The lookup of a connection's owner (netlink, or a /proc/net/tcp a busy machine makes large) waits
// on the blocking pool, never on the runtime: on a runtime of one thread, a connection accepted before
// it passes its hello and carries a command while the lookup is held, and the held one goes on after.
class BridgeOwnerLookupTest : public BridgeTest {
 protected:
  // Time that never moves: no hello wait ends but by the bridge's own choice.
  BridgeOwnerLookupTest() : BridgeTest(std::make_shared<core::ManualClock>(), 1) {}
  ~BridgeOwnerLookupTest() override { lookup_->let_go(); }
  std::shared_ptr<HeldLookup> lookup_ = std::make_shared<HeldLookup>();
};

TEST_F(BridgeOwnerLookupTest, AHeldLookupHoldsNeitherTheHelloNorTheCommandsOfAnother) {
  peer_owner_ = [lookup = lookup_](int fd) { return lookup->look(fd, 2); };
  ASSERT_TRUE(start());
  const auto p = published();
  auto early = connect_to(p.port);
  auto held = connect_to(p.port);
  ASSERT_TRUE(lookup_->wait_entered());

  ASSERT_TRUE(early.write_frame(hello_for(p.extension_id, p.token)));
  auto ready = early.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(ready) << fx::describe(ready.error());
  EXPECT_EQ(*ready, fx::kBridgeReady);
  auto reply = send(extension_command("page.read", parse("{}")));
  auto command = early.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(command) << fx::describe(command.error());
  const std::string id = parse(*command).find("id")->as_string();
  ASSERT_TRUE(early.write_frame(R"({"id":")" + id + R"(","result":1})"));
  auto got = result_of(reply);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->find("id")->as_string(), id);
  // All of that while the held lookup had not answered.
  EXPECT_FALSE(lookup_->has_returned());

  lookup_->let_go();
  early.close();
  ASSERT_TRUE(wait_until([&] { return !connected(); }));
  ASSERT_TRUE(held.write_frame(hello_for(p.extension_id, p.token)));
  auto later = held.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(later) << fx::describe(later.error());
  EXPECT_EQ(*later, fx::kBridgeReady);
}

// A connection another user holds, or one whose owner the kernel cannot name, is closed at once and
// takes no place in the hello wait: more of them than there are places, held open, and our own
// client still gets through.
TEST_F(BridgeOwnerLookupTest, ConnectionsNotOfOurUserTakeNoHelloSlot) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  peer_owner_ = [calls](int fd) -> std::optional<uid_t> {
    const int n = calls->fetch_add(1);
    if (n > static_cast<int>(kMaxUnauthenticatedConnections)) return socket_owner::peer_socket_owner(fd);
    if (n % 2 == 0) return std::nullopt;
    return ::geteuid() + 1;
  };
  ASSERT_TRUE(start());
  const auto p = published();
  std::vector<fx::FramedStream> foreign;
  for (std::size_t i = 0; i <= kMaxUnauthenticatedConnections; ++i) foreign.push_back(connect_to(p.port));
  for (auto& peer : foreign) EXPECT_TRUE(peer.expect_end(fx::deadline_in(kWait)));
  auto ours = connect_live();
  EXPECT_TRUE(wait_until([&] { return connected(); }));
}

// The hello deadline on time that moves only when the test moves it, once the bridge waits for
// exactly that moment: a slow machine cannot make a hello late or an early one on time.
class BridgeHelloDeadlineTest : public BridgeTest {
 protected:
  BridgeHelloDeadlineTest() : BridgeTest(std::make_shared<core::ManualClock>()) {}
  void SetUp() override { ASSERT_TRUE(start()); }
  core::ManualClock& manual() { return static_cast<core::ManualClock&>(*clock_); }
  [[nodiscard]] bool advance_when_waited(core::Duration step) {
    if (!manual().wait_for_deadline(manual().now() + step, kWait)) return false;
    manual().advance(step);
    return true;
  }
};

TEST_F(BridgeHelloDeadlineTest, SilentOrLateHelloIsClosed) {
  auto p = published();
  auto silent = connect_to(p.port);
  ASSERT_TRUE(advance_when_waited(kHelloTimeout));
  EXPECT_TRUE(silent.expect_end(fx::deadline_in(kWait)));

  auto late = connect_to(p.port);
  ASSERT_TRUE(advance_when_waited(kHelloTimeout));
  (void)late.write_frame(hello_for(kExtensionId, p.token));
  EXPECT_TRUE(late.expect_end(fx::deadline_in(kWait)));
  EXPECT_FALSE(connected());
}

TEST_F(BridgeHelloDeadlineTest, TheHelloLimitCoversQueueingBehindAStalledConnection) {
  StalledConnection stalled(*state_.bridge);
  run(stalled.install());
  // 5 s of the bridge's time, queueing included: the hello gives up as unanswered.
  auto asking = runtime_.spawn([](ExtensionBridgeState& bridge, core::Clock& clock) -> boost::asio::awaitable<BridgeHelloAnswer> {
    auto op = bridge_hello(bridge, clock);
    co_return co_await std::move(op);
  }(*state_.bridge, *clock_));
  ASSERT_TRUE(advance_when_waited(kBridgeHelloTimeout));
  auto answer = asking.join_blocking(kWait);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, BridgeHelloAnswer::not_supported);
}

}  // namespace
}  // namespace quorval::chrome_extension::test
