// The page side of the desktop shell: the calls a page posts, the names the permission tables know
// them by, and the scripts that answer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/page_bridge.h"

namespace quorval::shell {
namespace {

TEST(PageCall, IsReadWithItsIdCommandAndArguments) {
  auto call = parse_page_call(R"({"kind":"invoke","id":7,"command":"worker_drain","args":{"timeoutMs":5}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->command, "worker_drain");
  const auto& args = std::get<core::JsonValue>(call->body);
  ASSERT_NE(args.find("timeoutMs"), nullptr);
  EXPECT_EQ(args.find("timeoutMs")->as_unsigned_integer(), 5u);

  auto raw = parse_page_call(R"({"kind":"invoke","id":8,"command":"x","raw":"AAEC"})");
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(std::get<RawBody>(raw->body).bytes, std::string("\x00\x01\x02", 3));
}

TEST(PageCall, RefusesMalformedMessagesAndKeepsTheIdToAnswerWith) {
  struct Case {
    const char* message;
    std::uint64_t id_seen;
  };
  for (const auto& c :
       {Case{"not json", 0}, Case{R"({"kind":"event","id":1,"command":"x"})", 0},
        Case{R"({"kind":"invoke","id":-1,"command":"x"})", 0},
        Case{R"({"kind":"invoke","id":0,"command":"x"})", 0}, Case{R"({"kind":"invoke","id":3})", 3},
        Case{R"({"kind":"invoke","id":4,"command":1})", 4},
        Case{R"({"kind":"invoke","id":5,"command":"x","raw":"%%"})", 5},
        Case{R"({"id":10,"kind":"invoke","command":"x","args":{"a":1},})", 0}}) {
    std::uint64_t seen = 0;
    EXPECT_FALSE(parse_page_call(c.message, &seen)) << c.message;
    EXPECT_EQ(seen, c.id_seen) << c.message;
  }
  // Neither reader parses these (bytes that are no UTF-8, a lone surrogate written unescaped, a number
  // out of range): the id at the head is read all the same, and only a whole number counts.
  for (const auto& c :
       {Case{"{\"kind\":\"invoke\",\"id\":11,\"command\":\"x\",\"args\":{\"t\":\"\xED\xA0\x80\"}}", 11},
        Case{R"({"kind":"invoke","id":12,"command":"x","args":[1e400]})", 12},
        Case{"{\"kind\":\"invoke\",\"id\":13,\"command\":\"x\xFF", 13},
        Case{R"({"kind":"invoke","id":14)", 0}, Case{R"({"kind":"invoke","id":015,"x":[1e400]})", 0},
        Case{R"({"kind":"invoke","id":99999999999999999999,"x":[1e400]})", 0}}) {
    std::uint64_t seen = 0;
    EXPECT_FALSE(parse_page_call(c.message, &seen)) << c.message;
    EXPECT_EQ(seen, c.id_seen) << c.message;
  }
  // Refused by the strict reader (nested too deep), yet its id is read so the page's call is answered.
  const std::string deep = R"({"kind":"invoke","id":9,"command":"x","args":{"n":)" + std::string(200, '[') +
                           std::string(200, ']') + "}}";
  std::uint64_t seen = 0;
  EXPECT_FALSE(parse_page_call(deep, &seen));
  EXPECT_EQ(seen, 9u);
}

TEST(PageCall, ALoneSurrogateIsReadAsTheReplacementCharacter) {
  // What JSON.stringify writes for a text cut inside an emoji, as a service-supplied argument can be.
  for (
      const auto* message :
      {R"({"args":{"kind":"note","text":"a\ud83d"},"command":"chrome_extension_record_mark","id":7,"kind":"invoke"})",
       R"({"args":{"kind":"note","text":"\ude00b"},"command":"chrome_extension_record_mark","id":7,"kind":"invoke"})"}) {
    std::uint64_t seen = 0;
    auto call = parse_page_call(message, &seen);
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(seen, 7u);
    const auto& text = std::get<core::JsonValue>(call->body).find("text")->as_string();
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
  }
  // A whole pair stays the emoji.
  auto pair = parse_page_call(R"({"args":{"text":"\ud83d\ude00"},"command":"x","id":8,"kind":"invoke"})");
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(std::get<core::JsonValue>(pair->body).find("text")->as_string(), "\xF0\x9F\x98\x80");
}

TEST(PageCall, ShellServicesAreCheckedUnderTheKeysThePermissionTablesGrant) {
  struct Case {
    const char* page_name;
    const char* key;
  };
  for (const auto& c :
       {Case{"plugin:credentials|get", "plugin:store|get"},
        Case{"plugin:credentials|set", "plugin:store|set"},
        Case{"plugin:credentials|delete", "plugin:store|delete"},
        Case{"plugin:window|labels", "plugin:window|get_all_windows"},
        Case{"plugin:window|set_zoom", "plugin:webview|set_webview_zoom"},
        Case{"plugin:window|state", "plugin:window|is_maximized"},
        Case{"plugin:store|get", "plugin:store|get"}, Case{"worker_status", "worker_status"}}) {
    EXPECT_EQ(acl_command_key(c.page_name), c.key) << c.page_name;
  }
}

TEST(PageCall, TheFetchAddressIsCheckedWhereTheRequestIsMadeNotWhereThePageSaysItIs) {
  auto args = nlohmann::json::parse(
      R"({"request":{"url":"https://elsewhere.example/"},"clientConfig":{"url":"https://allowed.example/"}})");
  auto checked = acl_check_args("plugin:http|fetch", args);
  EXPECT_EQ(checked["clientConfig"]["url"], "https://elsewhere.example/");
  EXPECT_EQ(acl_check_args("plugin:opener|open_url", nlohmann::json{{"url", "u"}}),
            (nlohmann::json{{"url", "u"}}));
}

TEST(PageScripts, CarryTheirMessageToTheRuntimesDeliveryFunction) {
  EXPECT_EQ(reply_message(3, false, "\"no\""), "{\"kind\":\"reply\",\"id\":3,\"ok\":false,\"value\":\"no\"}");
  auto event = event_message("a\"b\nc", "", std::string_view("main"));
  EXPECT_EQ(event, "{\"kind\":\"event\",\"event\":\"a\\\"b\\nc\",\"payload\":null,\"windowLabel\":\"main\"}");
  // One message is one line of the page's stream.
  EXPECT_EQ(event.find('\n'), std::string::npos);
  EXPECT_EQ(delivery_script(event),
            "window.__QUORVAL_RECEIVE__ && window.__QUORVAL_RECEIVE__(" + event + ");");
  EXPECT_NE(page_runtime_script("teach-hud").find("const windowLabel = \"teach-hud\";"), std::string::npos);
}

// The service addresses reach the page only as a JSON object; anything else gives none rather than
// pasting text into the script.
TEST(PageScripts, TheRuntimeCarriesTheServiceOnlyAsAJsonObject) {
  struct Case {
    std::string given;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"apiBaseUrl":"http://127.0.0.1:8443/api/v1"})",
       R"(const service = {"apiBaseUrl":"http://127.0.0.1:8443/api/v1"};)"},
      {"", "const service = undefined;"},
      {R"("text")", "const service = undefined;"},
      {"{}; alert(1)", "const service = undefined;"},
      {"[1]", "const service = undefined;"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(page_runtime_script("main", c.given).find(c.expected), std::string::npos) << c.given;
  }
  EXPECT_NE(
      page_runtime_script("main").find("service: service === undefined ? undefined : Object.freeze(service)"),
      std::string::npos);
}

TEST(LatestEvents, KeepTheLastPayloadOfEachReplayedEventWithItsSource) {
  LatestEvents latest({"scribe:state", "teach-recording"});
  EXPECT_EQ(latest.last_json("scribe:state"), "null");
  latest.note("scribe:state", R"({"status":"live","elapsed":1})", "main");
  latest.note("scribe:state", R"({"status":"live","elapsed":2})", "main");
  latest.note("teach-recording", R"({"state":"recording"})", std::nullopt);
  // A request, not a state: never kept, so a page made later is not told to stop a recording.
  latest.note("scribe:widget-stop", "null", "scribe-widget");
  EXPECT_EQ(latest.last_json("scribe:state"),
            R"({"payload":{"status":"live","elapsed":2},"windowLabel":"main"})");
  EXPECT_EQ(latest.last_json("teach-recording"), R"({"payload":{"state":"recording"}})");
  EXPECT_EQ(latest.last_json("scribe:widget-stop"), "null");
  EXPECT_FALSE(latest.kept("scribe:widget-stop"));

  // A payload too large to keep leaves no older state behind to replay in its place.
  latest.note("scribe:state", "\"" + std::string(LatestEvents::kMaxReplayedPayload, 'x') + "\"", "main");
  EXPECT_EQ(latest.last_json("scribe:state"), "null");
}

TEST(PageScripts, TheRuntimeAsksForTheLastValueOnlyOfTheReplayedEvents) {
  const auto script = page_runtime_script("scribe-widget", "", {"scribe:state", "teach-recording"});
  EXPECT_NE(script.find(R"(const replayed = ["scribe:state","teach-recording"];)"), std::string::npos);
  EXPECT_NE(page_runtime_script("main").find("const replayed = [];"), std::string::npos);
}

}  // namespace
}  // namespace quorval::shell
