// The real host as a child process, between a stand-in bridge on 127.0.0.1 and the test acting as Chrome.
#include <quorval/bridge_frame.hpp>
#include <thread>

#include "host_process_fixture.hpp"

namespace quorval::chrome_host {
namespace {

using nesting_cases::nested_arrays;

// Bodies that must cross the host unchanged: key order, white space and all.
std::vector<std::string> relayed_bodies() {
  return {
      R"({ "z": 1,  "a" : [ 2 ,3 ],"m":{"y":null ,"b":true} })",
      "{\"id\":\"r1\",\"result\":{\"\xc3\xa9t\xc3\xa9\":\"\\u00e9\"}}",
      "42",
      "\"bare string\"",
      "{\"trailing\":\"space\"} \t\r\n",
      // Chromium cuts a page title inside an emoji and writes the lone half as an escape.
      R"({"id":"r2","result":{"title":"cut \ud83d","text":"\ude00 tail"}})",
      nested_arrays(127),
      // The desktop's bridge takes this depth too: the shared limit.
      nested_arrays(static_cast<int>(bridge_frame::kMaxNestingDepth)),
      "\"" + std::string(bridge_frame::kMaxLength - 2, 'x') + "\"",
  };
}

TEST_F(HostProcessTest, SendsTheExactHelloAndRelaysTheReadyReply) {
  publish_bridge();
  auto host = start();
  auto conn = bridge_->accept(fx::deadline_in(kWait));
  ASSERT_TRUE(conn);
  auto hello = conn->read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello,
            R"({"extension_id":"abcdefghijklmnopabcdefghijklmnop","protocol":1,"token":")" + kToken + "\"}");
  ASSERT_TRUE(conn->write_frame(fx::kBridgeReady));
  EXPECT_EQ(host.out().read_frame(fx::deadline_in(kWait)).value_or(""), fx::kBridgeReady);
}

TEST_F(HostProcessTest, HelloEscapesTheTokenAndComesBeforeFramesChromeWroteEarly) {
  // A token the desktop program would never issue, but the host passes on any 40 to 200 bytes.
  write_file(R"({"address":")" + bridge_->address() + R"(","extension_id":")" + kId +
             R"(","token":"quote\"slash\\ctl\u0001\u00e9-padding-to-forty-bytes"})");
  auto host = start();
  ASSERT_TRUE(host.in().write_frame(R"({"early":true})"));
  auto conn = bridge_->accept(fx::deadline_in(kWait));
  ASSERT_TRUE(conn);
  EXPECT_EQ(
      conn->read_frame(fx::deadline_in(kWait)).value_or(""),
      "{\"extension_id\":\"" + kId +
          "\",\"protocol\":1,\"token\":\"quote\\\"slash\\\\ctl\\u0001\xc3\xa9-padding-to-forty-bytes\"}");
  EXPECT_EQ(conn->read_frame(fx::deadline_in(kWait)).value_or(""), R"({"early":true})");
}

TEST_F(HostProcessTest, RelaysFramesByteForByteBothWays) {
  publish_bridge();
  auto host = start();
  auto conn = connect_host(host);
  for (const auto& body : relayed_bodies()) {
    ASSERT_TRUE(host.in().write_frame(body));
    EXPECT_EQ(conn.read_frame(fx::deadline_in(kWait)).value_or("<none>"), body) << body.substr(0, 60);
    ASSERT_TRUE(conn.write_frame(body));
    EXPECT_EQ(host.out().read_frame(fx::deadline_in(kWait)).value_or("<none>"), body) << body.substr(0, 60);
  }
  host.in().close();
  EXPECT_TRUE(conn.expect_end(fx::deadline_in(kWait)));
  expect_exit(host, 0);
  expect_stderr(host, "");
}

// Frames as one run of bytes, header and body each.
std::string frames_of(const std::vector<std::string>& bodies) {
  std::string out;
  for (const auto& body : bodies) out += bridge_frame::encode_frame(body).value();
  return out;
}

// A burst (many frames in one write, maximal ones among them, so they straddle the host's buffer)
// and a trickle (a frame written a byte at a time) cross whole and in order, both ways.
TEST_F(HostProcessTest, RelaysBurstsAndTricklesOfFramesWholeAndInOrder) {
  publish_bridge();
  auto host = start();
  auto conn = connect_host(host);
  const std::string max = "\"" + std::string(bridge_frame::kMaxLength - 2, 'm') + "\"";
  std::vector<std::string> burst;
  for (int i = 0; i < 40; ++i) burst.push_back("{\"n\":" + std::to_string(i) + "}");
  for (const auto& body : {max, std::string("[1]"), max, max, std::string("{}"), max}) burst.push_back(body);
  const std::string trickle = R"({"trickled":true})";

  struct Direction {
    fx::FramedStream& to;
    fx::FramedStream& from;
  };
  for (const Direction& d : {Direction{host.in(), conn}, Direction{conn, host.out()}}) {
    // A writer of its own: the host may hold back until the reader drains it.
    std::thread writer([&] {
      ASSERT_TRUE(d.to.write_raw(frames_of(burst)));
      for (char c : frames_of({trickle})) ASSERT_TRUE(d.to.write_raw(std::string_view(&c, 1)));
    });
    for (std::size_t i = 0; i < burst.size(); ++i) {
      auto got = d.from.read_frame(fx::deadline_in(kWait));
      ASSERT_TRUE(got) << "frame " << i;
      ASSERT_EQ(*got, burst[i]) << "frame " << i;
    }
    EXPECT_EQ(d.from.read_frame(fx::deadline_in(kWait)).value_or("<none>"), trickle);
    writer.join();
  }
  host.in().close();
  EXPECT_TRUE(conn.expect_end(fx::deadline_in(kWait)));
  expect_exit(host, 0);
}

// The frames before a bad one in the same write are passed on; the bad one and all after it are not.
TEST_F(HostProcessTest, ABadFrameInABurstEndsTheRelayAfterTheFramesBeforeIt) {
  for (bool from_chrome : {true, false}) {
    SCOPED_TRACE(from_chrome ? "from Chrome" : "from the bridge");
    publish_bridge();
    auto host = start();
    auto conn = connect_host(host);
    std::string bytes = frames_of({"{\"a\":1}", "[2]"}) + frames_of({"{} x"}) + frames_of({"{\"after\":3}"});
    fx::FramedStream& to = from_chrome ? host.in() : conn;
    fx::FramedStream& from = from_chrome ? conn : host.out();
    ASSERT_TRUE(to.write_raw(bytes));
    EXPECT_EQ(from.read_frame(fx::deadline_in(kWait)).value_or("<none>"), "{\"a\":1}");
    EXPECT_EQ(from.read_frame(fx::deadline_in(kWait)).value_or("<none>"), "[2]");
    EXPECT_TRUE(from.expect_end(fx::deadline_in(kWait)));
    expect_exit(host, 0);
    expect_stderr(host, "");
  }
}

class RefusedStartupProcess : public HostProcessTest,
                              public ::testing::WithParamInterface<startup_cases::StartupCase> {};

TEST_P(RefusedStartupProcess, PrintsTheFailureLineAndNothingElse) {
  if (GetParam().file) write_file(*GetParam().file);
  auto host = start(GetParam().caller);
  expect_exit(host, 1);
  expect_stderr(host, kFailureLine);
  EXPECT_EQ(host.out().read_to_end(fx::deadline_in(kWait)).value_or("<timeout>"), "");
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedStartupProcess,
                         ::testing::ValuesIn(startup_cases::faulty_startup_cases()),
                         [](const auto& p) { return p.param.name; });

TEST_F(HostProcessTest, NoProfileFolderGivesTheFailureLine) {
  publish_bridge();
  auto host = start(kCaller, fx::sanitizer_environment());
  expect_exit(host, 1);
  expect_stderr(host, kFailureLine);
  EXPECT_EQ(host.out().read_to_end(fx::deadline_in(kWait)).value_or("<timeout>"), "");
}

TEST_F(HostProcessTest, RefusedPortGivesTheFailureLine) {
  const std::string address = bridge_->address();
  bridge_.reset();  // nothing listens on the port any more
  write_file(fx::connection_file_json(address, kId, kToken));
  auto host = start();
  expect_exit(host, 1);
  expect_stderr(host, kFailureLine);
  EXPECT_EQ(host.out().read_to_end(fx::deadline_in(kWait)).value_or("<timeout>"), "");
}

TEST_F(HostProcessTest, ConnectThatNeverCompletesGivesUpAfterItsTimeOut) {
  // A listener whose accept queue is full drops further connection requests, so the host's connect
  // neither succeeds nor is refused.
  auto full = fx::StandInBridge::listen(0);
  ASSERT_TRUE(full);
  auto filler = fx::connect_loopback(full->port());
  ASSERT_TRUE(filler);
  write_file(fx::connection_file_json(full->address(), kId, kToken));

  const auto started = fx::Clock::now();
  auto host = start();
  auto status = host.wait(fx::deadline_in(kConnectTimeout + kWait));
  const auto elapsed = fx::Clock::now() - started;
  filler->close();
  ASSERT_TRUE(status) << fx::describe(status.error());
  EXPECT_EQ(*status, (fx::ExitStatus{true, 1, 0}));
  EXPECT_GE(elapsed, kConnectTimeout - 500ms);
  expect_stderr(host, kFailureLine);
}

TEST_F(HostProcessTest, BridgeClosingAfterTheHelloEndsQuietlyWithZero) {
  publish_bridge("wrong-token-but-the-host-cannot-know-that-yet");
  auto host = start();
  auto conn = bridge_->accept_host(kId, kToken, fx::deadline_in(kWait));
  EXPECT_EQ(conn.error(), fx::PeerError::hello_refused);  // and the connection is dropped unanswered
  expect_exit(host, 0);
  expect_stderr(host, "");
  EXPECT_EQ(host.out().read_to_end(fx::deadline_in(kWait)).value_or("<timeout>"), "");
}

TEST_F(HostProcessTest, ChromeClosingTheStreamEndsWithZeroAndClosesTheBridge) {
  publish_bridge();
  auto host = start();
  auto conn = connect_host(host);
  host.in().close();
  EXPECT_TRUE(conn.expect_end(fx::deadline_in(kWait)));
  expect_exit(host, 0);
  expect_stderr(host, "");
}

TEST_F(HostProcessTest, ChromeNoLongerReadingGivesTheFailureLineNotASignal) {
  publish_bridge();
  auto host = start();
  host.out().close();
  auto conn =
      bridge_->accept_host(kId, kToken, fx::deadline_in(kWait));  // the ready reply hits the closed pipe
  ASSERT_TRUE(conn);
  expect_exit(host, 1);
  expect_stderr(host, kFailureLine);
}

// A frame that breaks the rules ends its direction, and so the whole relay, without passing anything on.
struct BadFrame {
  std::string name;
  std::uint32_t length;
  std::string body;  // may be shorter than `length`: the host must not wait for the rest
};

std::vector<BadFrame> bad_frames() {
  return {
      {"LengthOverTheLimitWithNoBodySent", bridge_frame::kMaxLength + 1, ""},
      {"HugeLength", 0xffffffffu, ""},
      {"ZeroLength", 0, ""},
      {"TrailingText", 4, "{} x"},
      {"TwoValues", 4, "{}{}"},
      {"NestedOnePastTheSharedLimit", 258, nested_arrays(129)},
      {"InvalidUtf8", 3, "\"\xff\""},
      {"UnclosedObject", 6, "{\"a\":1"},
  };
}

class BadFrameTest : public HostProcessTest, public ::testing::WithParamInterface<BadFrame> {};
class BadFrameFromChromeTest : public BadFrameTest {};

// From Chrome, a frame above the limit but within a browser's own is refused alone (below), so it
// is not among the frames that end the relay.
std::vector<BadFrame> bad_frames_from_chrome() {
  std::vector<BadFrame> out;
  for (auto& f : bad_frames())
    if (f.length <= bridge_frame::kMaxLength || f.length > kMaxBrowserMessage) out.push_back(std::move(f));
  return out;
}

TEST_P(BadFrameFromChromeTest, FromChromeEndsTheRelayWithZero) {
  publish_bridge();
  auto host = start();
  auto conn = connect_host(host);
  ASSERT_TRUE(host.in().write_header(GetParam().length));
  ASSERT_TRUE(host.in().write_raw(GetParam().body));
  // Chrome's side stays open: only the bad frame can end the relay.
  EXPECT_TRUE(conn.expect_end(fx::deadline_in(kWait)));
  expect_exit(host, 0);
  expect_stderr(host, "");
}

TEST_P(BadFrameTest, FromTheBridgeEndsTheRelayWithZero) {
  publish_bridge();
  auto host = start();
  auto conn = connect_host(host);
  ASSERT_TRUE(conn.write_header(GetParam().length));
  ASSERT_TRUE(conn.write_raw(GetParam().body));
  expect_exit(host, 0);
  expect_stderr(host, "");
  EXPECT_EQ(host.out().read_to_end(fx::deadline_in(kWait)).value_or("<timeout>"), "");
}

INSTANTIATE_TEST_SUITE_P(Rules, BadFrameTest, ::testing::ValuesIn(bad_frames()),
                         [](const auto& p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(Rules, BadFrameFromChromeTest, ::testing::ValuesIn(bad_frames_from_chrome()),
                         [](const auto& p) { return p.param.name; });

// Chromium lets an extension send up to 64 MiB. A message above the bridge's limit fails alone: the
// desktop program gets an error reply for the command it answers, the extension is told, and the frames
// around it cross as before.
TEST_F(HostProcessTest, OversizedFrameFromChromeIsRefusedAloneAndTheRelayGoesOn) {
  publish_bridge();
  auto host = start();
  auto conn = connect_host(host);
  const std::string error = R"j({"message":"message exceeds size limit"})j";
  struct Oversized {
    std::string body;
    std::optional<std::string> id;
  };
  const std::vector<Oversized> cases = {
      {R"j({"id":"r7","result":")j" + std::string(bridge_frame::kMaxLength + 10, 'x') + "\"}", "r7"},
      {R"j( { "id" : "r-8.x", "result":")j" + std::string(3 * bridge_frame::kMaxLength, 'y') + "\"}",
       "r-8.x"},
      {R"j({"result":")j" + std::string(bridge_frame::kMaxLength, 'z') + R"j(","id":"late"})j", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(host.in().write_frame(R"j({"before":1})j"));
    ASSERT_TRUE(host.in().write_header(static_cast<std::uint32_t>(c.body.size())));
    ASSERT_TRUE(host.in().write_raw(c.body));
    ASSERT_TRUE(host.in().write_frame(R"j({"after":1})j"));
    EXPECT_EQ(conn.read_frame(fx::deadline_in(kWait)).value_or("<none>"), R"j({"before":1})j");
    const std::string named = c.id ? ",\"id\":\"" + *c.id + "\"" : std::string();
    if (c.id) {
      EXPECT_EQ(conn.read_frame(fx::deadline_in(kWait)).value_or("<none>"),
                "{\"error\":" + error + named + "}");
    }
    EXPECT_EQ(conn.read_frame(fx::deadline_in(kWait)).value_or("<none>"), R"j({"after":1})j");
    EXPECT_EQ(host.out().read_frame(fx::deadline_in(kWait)).value_or("<none>"),
              "{\"error\":" + error + named + ",\"type\":\"quorval.bridge.refused\"}");
  }
  // The bridge's direction is untouched.
  ASSERT_TRUE(conn.write_frame(R"j({"id":"c1"})j"));
  EXPECT_EQ(host.out().read_frame(fx::deadline_in(kWait)).value_or("<none>"), R"j({"id":"c1"})j");
  // Beyond what a browser sends, the length is garbage and ends the relay as before.
  ASSERT_TRUE(host.in().write_header(kMaxBrowserMessage + 1));
  EXPECT_TRUE(conn.expect_end(fx::deadline_in(kWait)));
  expect_exit(host, 0);
}

}  // namespace
}  // namespace quorval::chrome_host
