// The pages' WebSockets, opened by the program: against a real server on 127.0.0.1, and against
// another user's listener on the service's port.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/base64.h"
#include "core/json_reader.h"
#include "core/logging_capture.h"
#include "shell/headless/headless_app.h"
#include "shell/page_socket.h"
#include "support/eventually.h"
#include "support/squatter.h"
#include "support/recording_channel.h"
#include "support/test_server.h"

namespace quorval::shell {
// Named, not anonymous: the suite is compiled in one unit with its neighbours.
namespace page_socket_test {

using namespace std::chrono_literals;
using headless::RecordedReply;
using test::RecordingChannel;
using test::TestServer;
using test::WsScript;

core::JsonValue parse(const std::string& text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : core::JsonValue();
}

core::JsonValue connect_args(const std::string& url, std::optional<std::string> authorization,
                             std::vector<std::string> protocols = {}) {
  core::JsonValue args = core::JsonValue::object();
  args.set("url", core::JsonValue(url));
  if (authorization) args.set("authorization", core::JsonValue(*authorization));
  if (!protocols.empty()) {
    core::JsonValue list = core::JsonValue::array();
    for (auto& p : protocols) list.push_back(core::JsonValue(p));
    args.set("protocols", std::move(list));
  }
  return args;
}

core::JsonValue sid_args(std::uint64_t sid) {
  core::JsonValue args = core::JsonValue::object();
  args.set("sid", core::JsonValue(sid));
  return args;
}

std::string header(const test::Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    std::string lower = n;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return v;
  }
  return {};
}

std::shared_ptr<PageSockets> make_sockets(core::Runtime& runtime) {
  PageSocketOptions options;
  options.socket.allow_plain_loopback = true;
  auto made = PageSockets::create(runtime, options);
  EXPECT_TRUE(made.has_value());
  return *made;
}

TEST(PageSocketRequest, TakesTheCredentialAsAHeaderAndRefusesItInTheAddress) {
  auto ok = read_page_socket_request(
      connect_args("wss://api.quorval.ai/api/v1/ws/events", "Bearer tok-1", {"bearer", "x.y"}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->connect.url, "wss://api.quorval.ai/api/v1/ws/events");
  ASSERT_EQ(ok->connect.headers.fields.size(), 2u);
  EXPECT_EQ(ok->connect.headers.fields[0],
            (std::pair<std::string, std::string>{"Sec-WebSocket-Protocol", "bearer, x.y"}));
  EXPECT_EQ(ok->connect.headers.fields[1],
            (std::pair<std::string, std::string>{"Authorization", "Bearer tok-1"}));
  // The speech socket's options stay in its address.
  EXPECT_TRUE(read_page_socket_request(
                  connect_args("ws://127.0.0.1:1/v1/listen?model=nova-2&sample_rate=16000&keywords=aspirin",
                               std::nullopt))
                  .has_value());

  struct Case {
    const char* name;
    std::string args;
    std::string error;
  } cases[] = {
      {"no address", R"({})", "The connection has no address."},
      {"token in the query", R"({"url":"ws://127.0.0.1:1/api/v1/ws/events?token=tok"})",
       "The connection's address carries a credential; it goes in its authorization."},
      {"token after other options", R"({"url":"ws://127.0.0.1:1/v1/listen?model=a&token=tok"})",
       "The connection's address carries a credential; it goes in its authorization."},
      {"a fragment", R"({"url":"ws://127.0.0.1:1/x#t"})", "The connection's address is not valid."},
      {"a line break in the credential", R"({"url":"ws://127.0.0.1:1/x","authorization":"Bearer a\r\nX: y"})",
       "The connection's authorization is not valid."},
      {"protocols not a list", R"({"url":"ws://127.0.0.1:1/x","protocols":"bearer"})",
       "The connection's protocols are not a list of names."},
      {"a protocol with a space", R"({"url":"ws://127.0.0.1:1/x","protocols":["a b"]})",
       "The connection's protocols are not a list of names."},
  };
  for (const auto& c : cases) {
    auto r = read_page_socket_request(parse(c.args));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A key that names a credential, however it is spelt.
  for (const char* key : {"tok%65n", "Token", "access_token", "api_key", "Authorization", "key", "session_id", "tokens"}) {
    auto r = read_page_socket_request(connect_args(std::string("ws://127.0.0.1:1/api/v1/ws/events?") + key + "=tok", std::nullopt));
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error(), "The connection's address carries a credential; it goes in its authorization.") << key;
  }
}

TEST(PageSocket, CarriesMessagesBothWaysWithTheCredentialInTheUpgradeAlone) {
  TestServer server;
  server.websocket("/api/v1/ws/events",
                   WsScript{.steps = {test::WsSendText{R"({"event_type":"chat_title_generated"})"},
                                      test::WsSendBinary{std::string("\x00\x01\xff", 3)}, test::WsReceive{},
                                      test::WsReceive{}, test::WsClose{4000, "done"}}});
  core::Runtime runtime;
  auto sockets = make_sockets(runtime);
  auto channel = std::make_shared<RecordingChannel>(3);
  auto reply = std::make_shared<RecordedReply>();
  sockets->connect(connect_args(server.ws_base_url() + "/api/v1/ws/events", "Bearer tok-1"), "main", channel,
                   reply);
  auto answer = reply->wait(5s);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->json;
  const auto sid = parse(answer->json).find("sid")->as_unsigned_integer();

  auto first = channel->wait_for("message", 5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->find("text")->as_string(), R"({"event_type":"chat_title_generated"})");

  for (auto [key, value] : {std::pair{"text", std::string("hello")},
                            std::pair{"binary", core::base64_encode(std::string_view("\x02\x03", 2))}}) {
    auto args = sid_args(sid);
    args.set(key, core::JsonValue(value));
    auto sent = std::make_shared<RecordedReply>();
    sockets->send(args, sent);
    auto s = sent->wait(5s);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->ok) << s->json;
  }
  auto closed = channel->wait_for("closed", 5s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->find("code")->as_unsigned_integer(), 4000u);
  EXPECT_EQ(closed->find("reason")->as_string(), "done");
  EXPECT_EQ(closed->find("error"), nullptr);

  auto messages = channel->messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(*core::base64_decode(messages[1].find("binary")->as_string()),
            (std::vector<std::uint8_t>{0x00, 0x01, 0xff}));
  auto received = server.ws_received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].data, "hello");
  EXPECT_TRUE(received[0].text);
  EXPECT_EQ(received[1].data, std::string("\x02\x03", 2));
  EXPECT_FALSE(received[1].text);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/ws/events");
  EXPECT_EQ(header(requests[0].headers, "authorization"), "Bearer tok-1");
  // A send after the end is refused with a sentence, never lost quietly.
  auto late_args = sid_args(sid);
  late_args.set("text", core::JsonValue("late"));
  auto late = std::make_shared<RecordedReply>();
  sockets->send(late_args, late);
  auto l = late->wait(5s);
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->ok);
  EXPECT_EQ(l->json, R"("The connection is not open.")");
  EXPECT_TRUE(quorval::testing::eventually([&] { return sockets->open_links() == 0; }));
}

TEST(PageSocket, ARefusedUpgradeIsAnsweredWithItsSentenceAndTheChannelHearsTheEnd) {
  TestServer server;
  server.websocket("/api/v1/ws/events", WsScript{.refuse_status = 401});
  core::Runtime runtime;
  auto sockets = make_sockets(runtime);
  auto channel = std::make_shared<RecordingChannel>(3);
  auto reply = std::make_shared<RecordedReply>();
  sockets->connect(connect_args(server.ws_base_url() + "/api/v1/ws/events", "Bearer nobody"), "main", channel,
                   reply);
  auto answer = reply->wait(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, R"("The server refused the WebSocket upgrade with status 401.")");
  auto closed = channel->wait_for("closed", 5s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->find("code")->as_unsigned_integer(), 1006u);
  EXPECT_EQ(closed->find("error")->as_string(), "The server refused the WebSocket upgrade with status 401.");
  EXPECT_EQ(channel->messages().size(), 1u);
}

TEST(PageSocket, ThePagesCloseIsAHandshakeAndTheDocumentGoingEndsItsLinks) {
  TestServer server;
  server.websocket("/a", WsScript{.steps = {test::WsSilence{}}});
  core::Runtime runtime;
  auto sockets = make_sockets(runtime);
  auto open = [&](const std::string& owner) {
    auto channel = std::make_shared<RecordingChannel>(3);
    auto reply = std::make_shared<RecordedReply>();
    sockets->connect(connect_args(server.ws_base_url() + "/a", std::nullopt), owner, channel, reply);
    auto answer = reply->wait(5s);
    EXPECT_TRUE(answer.has_value() && answer->ok);
    return std::pair{channel, parse(answer->json).find("sid")->as_unsigned_integer()};
  };
  auto [closing, sid] = open("main");
  auto [kept, kept_sid] = open("main");
  auto [other, other_sid] = open("scribe-widget");
  (void)kept_sid;

  auto args = sid_args(sid);
  args.set("code", core::JsonValue(std::uint64_t{1000}));
  args.set("reason", core::JsonValue("Signed out"));
  auto reply = std::make_shared<RecordedReply>();
  sockets->close(args, reply);
  ASSERT_TRUE(reply->wait(5s).has_value());
  ASSERT_TRUE(server.wait_for_ws_closes(1, 5s));
  EXPECT_EQ(server.ws_closes()[0].code, 1000);
  EXPECT_EQ(server.ws_closes()[0].reason, "Signed out");
  ASSERT_TRUE(closing->wait_for("closed", 5s).has_value());

  // The window's document went: its links end, the other window's stays.
  sockets->close_owned_by("main");
  auto gone = kept->wait_for("closed", 5s);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->find("code")->as_unsigned_integer(), 1006u);
  // The other window's link still carries what its page sends, and is the one left.
  auto still = sid_args(other_sid);
  still.set("text", core::JsonValue("still here"));
  auto sent = std::make_shared<RecordedReply>();
  sockets->send(still, sent);
  ASSERT_TRUE(server.wait_for_ws_received(1, 5s));
  EXPECT_EQ(server.ws_received()[0].data, "still here");
  EXPECT_TRUE(quorval::testing::eventually([&] { return sockets->open_links() == 1; }));
  EXPECT_EQ(other->messages().size(), 0u);

  // Past the bound on open links a connect is refused with a sentence; one that ended frees its place.
  {
    PageSocketOptions few;
    few.socket.allow_plain_loopback = true;
    few.max_links = 1;
    auto bounded = *PageSockets::create(runtime, few);
    auto first = std::make_shared<RecordedReply>();
    bounded->connect(connect_args(server.ws_base_url() + "/a", std::nullopt), "main",
                     std::make_shared<RecordingChannel>(3), first);
    ASSERT_TRUE(first->wait(5s).has_value());
    auto second = std::make_shared<RecordedReply>();
    bounded->connect(connect_args(server.ws_base_url() + "/a", std::nullopt), "main",
                     std::make_shared<RecordingChannel>(3), second);
    auto refused_link = second->wait(5s);
    ASSERT_TRUE(refused_link.has_value());
    EXPECT_EQ(refused_link->json, R"("The page has too many connections open.")");
    bounded->close_all();
  }

  // A close code a page may not send is refused.
  auto bad = sid_args(other_sid);
  bad.set("code", core::JsonValue(std::uint64_t{1006}));
  auto refused = std::make_shared<RecordedReply>();
  sockets->close(bad, refused);
  auto r = refused->wait(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);
}

TEST(PageSocket, AnotherUsersListenerOnTheServicePortGetsNoTokenNorAnyByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as a second user";
  // Forked before any thread exists (the runtime's among them).
  test::Squatter squatter;
  ASSERT_TRUE(squatter.start());
  const std::uint16_t port = squatter.port();
  core::LogCapture log("quorval_desktop_lib::shell::page_socket");
  {
    core::Runtime runtime;
    auto sockets = make_sockets(runtime);
    const std::string sentence =
        "The service at 127.0.0.1:" + std::to_string(port) + " on this computer belongs to another user.";
    // The live-event socket and the speech socket alike; each connection is checked on its own.
    for (const char* path : {"/api/v1/ws/events", "/v1/listen"}) {
      auto channel = std::make_shared<RecordingChannel>(3);
      auto reply = std::make_shared<RecordedReply>();
      sockets->connect(connect_args("ws://127.0.0.1:" + std::to_string(port) + path, "Bearer tok-secret",
                                    {"bearer", "tok-secret"}),
                       "main", channel, reply);
      auto answer = reply->wait(10s);
      ASSERT_TRUE(answer.has_value()) << path;
      EXPECT_FALSE(answer->ok) << path;
      EXPECT_EQ(answer->json, "\"" + sentence + "\"") << path;
      auto closed = channel->wait_for("closed", 5s);
      ASSERT_TRUE(closed.has_value()) << path;
      EXPECT_EQ(closed->find("error")->as_string(), sentence) << path;
    }
  }
  // The program's log says why, and never with the credential.
  EXPECT_TRUE(log.contains("belongs to another user")) << "no line of the refusal";
  EXPECT_FALSE(log.contains("tok-secret"));
  auto seen = squatter.finish();
  ASSERT_TRUE(seen.has_value());
  // The program reached the listener (so the check ran on a real connection) and sent it nothing.
  EXPECT_EQ(seen->accepted, 2u);
  EXPECT_EQ(seen->bytes, 0u);
}

}  // namespace page_socket_test
}  // namespace quorval::shell
