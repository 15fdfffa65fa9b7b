// The remote-debugging path against a real headless Chromium: its DevToolsActivePort file, its
// browser-level DevTools WebSocket, and the broker keeping the service to the tabs in scope.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "chrome/chrome_connection.h"
#include "core/json_reader.h"
#include "devtools/chromium.h"
#include "devtools/devtools_app.h"
#include "devtools/ws_peer.h"
#include "support/test_server.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

TEST(Chromium, ServiceReachesOnlyTheTabsInScope) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (" << kChromium << ")";
  test::TestServer pages;
  pages.route(
      "GET", "/chart",
      test::Route{200, {{"Content-Type", "text/html"}}, "<html><title>Chart</title><body>EHR</body></html>"});
  pages.route(
      "GET", "/mail",
      test::Route{200, {{"Content-Type", "text/html"}}, "<html><title>Mail</title><body>x</body></html>"});
  const std::string ehr_origin = pages.base_url("127.0.0.1");

  DevToolsApp app;
  EXPECT_FALSE(core::parse_json(app.call("chrome_status").json)->find("available")->as_bool());
  Chromium chromium(app.config() / "chromium", {ehr_origin + "/chart"});
  ASSERT_TRUE(eventually(
      [&] { return core::parse_json(app.call("chrome_status").json)->find("available")->as_bool(); }, 30s))
      << "Chromium wrote no usable DevToolsActivePort";

  WsPeer relay;
  ConnectArgs args;
  args.relay = relay.url(relay_path("s1"), "localhost");
  args.origin = ehr_origin;
  auto reply = app.start("chrome_connect", args.json());
  auto relay_side = relay.accept(30s);
  ASSERT_TRUE(relay_side.has_value());
  ASSERT_TRUE(relay_side->receive().has_value());
  relay_side->send(R"({"quorval":"ready"})");
  auto connected = reply->wait(10s);
  ASSERT_TRUE(connected.has_value());
  ASSERT_TRUE(connected->ok) << connected->json;

  // The EHR tab is listed, under the service's own request id.
  std::string chart_id;
  ASSERT_TRUE(eventually(
      [&] {
        relay_side->send(R"({"id":1,"method":"Target.getTargets"})");
        auto list = reply_to(*relay_side, 1);
        const core::JsonValue* result = list.find("result");
        const core::JsonValue* infos = result ? result->find("targetInfos") : nullptr;
        if (!infos || !infos->is_array()) return false;
        for (const auto& info : infos->as_array()) {
          const std::string& url = info.find("url")->as_string();
          EXPECT_TRUE(url.starts_with(ehr_origin + "/")) << url;
          if (url == ehr_origin + "/chart") chart_id = info.find("targetId")->as_string();
        }
        return !chart_id.empty();
      },
      20s));

  relay_side->send(R"({"id":2,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":")" +
                   chart_id + R"("}})");
  auto attached = reply_to(*relay_side, 2);
  const core::JsonValue* result = attached.find("result");
  ASSERT_TRUE(result && result->find("sessionId")) << core::write_json(attached).value_or("");
  const std::string session = result->find("sessionId")->as_string();

  // The tab can be listed before its document has committed, when its origin still reads "null".
  std::string origin;
  std::int64_t id = 100;
  ASSERT_TRUE(eventually(
      [&] {
        ++id;
        relay_side->send(R"({"id":)" + std::to_string(id) + R"(,"method":"Runtime.evaluate","sessionId":")" +
                         session + R"(","params":{"expression":"location.origin","returnByValue":true}})");
        auto evaluated = reply_to(*relay_side, id);
        const core::JsonValue* value = evaluated.find("result");
        value = value ? value->find("result") : nullptr;
        value = value ? value->find("value") : nullptr;
        if (!value || !value->is_string()) return false;
        origin = value->as_string();
        return origin == ehr_origin;
      },
      10s))
      << origin;

  relay_side->send(R"({"id":4,"method":"Runtime.evaluate","params":{"expression":"1"}})");
  auto refused = reply_to(*relay_side, 4);
  ASSERT_TRUE(refused.find("error"));
  EXPECT_EQ(refused.find("error")->find("message")->as_string(), chrome::kCdpRefusalMessage);
  relay_side->send(R"({"id":5,"method":"Page.navigate","sessionId":")" + session + R"(","params":{"url":")" +
                   ehr_origin + R"(/mail"}})");
  EXPECT_TRUE(reply_to(*relay_side, 5).find("error")) << "navigation needs the allow-navigation flag";

  EXPECT_TRUE(app.call("chrome_disconnect", R"({"sessionId":"s1"})").ok);
  EXPECT_TRUE(relay_side->wait_ended());
}

}  // namespace
}  // namespace quorval::testing
