#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/permissions.h"
#include "core/url.h"

namespace quorval::config {
namespace {

constexpr const char* kPage = "quorval://localhost/index.html";
constexpr const char* kHudPage = "quorval://localhost/index.html?widget=teach";

const Authority& authority() {
  static const Authority a = product_authority(product_settings(), /*development_build=*/false);
  return a;
}

std::string refusal(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

struct CallCase {
  std::string window;
  std::string page;
  std::string command;
  nlohmann::json args;
  std::string refused;  // empty: allowed
};

void PrintTo(const CallCase& c, std::ostream* os) {
  *os << c.window << " " << c.command << " " << c.args.dump();
}

class CallChecks : public ::testing::TestWithParam<CallCase> {};

std::string case_name(const ::testing::TestParamInfo<CallCase>& info) {
  std::string name = info.param.window + "_" + info.param.command + "_" + std::to_string(info.index);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

TEST_P(CallChecks, AllowOrRefuseWithTheShellsText) {
  const auto& c = GetParam();
  auto result = authorize_call(authority(), {c.window, c.page}, c.command, c.args);
  if (c.refused.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.refused);
  }
}

nlohmann::json fetch(const std::string& url) {
  return {{"clientConfig", {{"url", url}, {"method", "GET"}}}};
}
nlohmann::json socket(const std::string& url) {
  return {{"url", url}};
}
nlohmann::json open(const std::string& url) {
  return {{"url", url}};
}
std::string http_refusal(const std::string& url) {
  return "url not allowed on the configured scope: " + url;
}
std::string open_refusal(const std::string& url) {
  return "Not allowed to open url " + url;
}

INSTANTIATE_TEST_SUITE_P(
    TeachHud, CallChecks,
    ::testing::Values(
        CallCase{"teach-hud", kHudPage, "plugin:store|get", {}, refusal("plugin:store|get")},
        CallCase{"teach-hud", kHudPage, "plugin:http|fetch", fetch("https://api.quorval.ai/x"),
                 refusal("plugin:http|fetch")},
        CallCase{
            "teach-hud", kHudPage, "plugin:notification|notify", {}, refusal("plugin:notification|notify")},
        CallCase{"teach-hud", kHudPage, "plugin:opener|open_url", open("https://a.example/"),
                 refusal("plugin:opener|open_url")},
        CallCase{"teach-hud", kHudPage, "plugin:updater|check", {}, refusal("plugin:updater|check")},
        CallCase{"teach-hud", kHudPage, "plugin:process|restart", {}, refusal("plugin:process|restart")},
        CallCase{"teach-hud",
                 kHudPage,
                 "plugin:webview|set_webview_zoom",
                 {},
                 refusal("plugin:webview|set_webview_zoom")},
        CallCase{"teach-hud", kHudPage, "plugin:window|close", {}, refusal("plugin:window|close")},
        CallCase{"teach-hud", kHudPage, "plugin:event|listen", {}, ""},
        CallCase{"teach-hud", kHudPage, "plugin:window|hide", {}, ""},
        CallCase{"teach-hud", kHudPage, "plugin:window|start_dragging", {}, ""},
        CallCase{"teach-hud", kHudPage, "plugin:log|log", {}, ""},
        CallCase{"teach-hud", kHudPage, "teach_record_start", {}, ""}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    ScribeWidget, CallChecks,
    ::testing::Values(
        CallCase{"scribe-widget", kPage, "plugin:window|close", {}, refusal("plugin:window|close")},
        CallCase{"scribe-widget", kPage, "plugin:window|minimize", {}, refusal("plugin:window|minimize")},
        CallCase{"scribe-widget",
                 kPage,
                 "plugin:window|set_fullscreen",
                 {},
                 refusal("plugin:window|set_fullscreen")},
        CallCase{"scribe-widget", kPage, "plugin:window|show", {}, ""},
        CallCase{"scribe-widget", kPage, "plugin:window|set_focus", {}, ""},
        CallCase{"scribe-widget", kPage, "plugin:window|unminimize", {}, ""},
        CallCase{"scribe-widget", kPage, "plugin:store|set", {}, ""}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    MainWindow, CallChecks,
    ::testing::Values(
        // What no window may do.
        CallCase{"main", kPage, "plugin:window|set_size", {}, refusal("plugin:window|set_size")},
        CallCase{"main", kPage, "plugin:window|create", {}, refusal("plugin:window|create")},
        CallCase{"main", kPage, "plugin:dialog|open", {}, refusal("plugin:dialog|open")},
        CallCase{"main", kPage, "plugin:autostart|enable", {}, refusal("plugin:autostart|enable")},
        CallCase{
            "main", kPage, "plugin:global-shortcut|register", {}, refusal("plugin:global-shortcut|register")},
        CallCase{"main",
                 kPage,
                 "plugin:window-state|save_window_state",
                 {},
                 refusal("plugin:window-state|save_window_state")},
        CallCase{"main", kPage, "plugin:nothing|at_all", {}, refusal("plugin:nothing|at_all")},
        // A label that is none of the three gets no plug-in command, but may still call our own.
        CallCase{"other", kPage, "plugin:event|listen", {}, refusal("plugin:event|listen")},
        CallCase{"other", kPage, "worker_status", {}, ""}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    PageOrigins, CallChecks,
    ::testing::Values(
        // Only the program's own pages: not a remote page, not a look-alike origin.
        CallCase{"main", "https://evil.example/", "plugin:event|listen", {}, refusal("plugin:event|listen")},
        CallCase{"main", "https://evil.example/", "worker_status", {}, refusal("worker_status")},
        CallCase{"main", "quorval://evil.example/", "worker_status", {}, refusal("worker_status")},
        CallCase{"main",
                 "quorval://attacker@localhost/",
                 "plugin:event|listen",
                 {},
                 refusal("plugin:event|listen")},
        CallCase{"main", "quorval://localhost:81/", "worker_status", {}, refusal("worker_status")},
        CallCase{"main", "QUORVAL://LOCALHOST/index.html", "worker_status", {}, ""},
        // The development server is not the program's own page in a release build.
        CallCase{"main", "http://localhost:1420/", "worker_status", {}, refusal("worker_status")},
        CallCase{"main", "not a url", "worker_status", {}, refusal("worker_status")}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    OpenerScope, CallChecks,
    ::testing::Values(CallCase{"main", kPage, "plugin:opener|open_url", open("https://example.com/a?b"), ""},
                      CallCase{"main", kPage, "plugin:opener|open_url", open("http://localhost:5173/x"), ""},
                      CallCase{"main", kPage, "plugin:opener|open_url", open("http://localhost/"), ""},
                      CallCase{"main", kPage, "plugin:opener|open_url", open("http://example.com/"),
                               open_refusal("http://example.com/")},
                      CallCase{"main", kPage, "plugin:opener|open_url", open("http://localhost.example.com/"),
                               open_refusal("http://localhost.example.com/")},
                      // User information never matches: the host here is "elsewhere", not localhost.
                      CallCase{"main", kPage, "plugin:opener|open_url", open("http://localhost:1@elsewhere/"),
                               open_refusal("http://localhost:1@elsewhere/")},
                      CallCase{"main", kPage, "plugin:opener|open_url", open("https://user:pw@example.com/"),
                               open_refusal("https://user:pw@example.com/")},
                      CallCase{"main", kPage, "plugin:opener|open_url", open("file:///etc/passwd"),
                               open_refusal("file:///etc/passwd")},
                      CallCase{"main", kPage, "plugin:opener|open_url", {}, open_refusal("")}),
    case_name);

// The pages' sockets, which the program opens: the service's own address and the speech service's.
INSTANTIATE_TEST_SUITE_P(
    SocketScope, CallChecks,
    ::testing::Values(
        CallCase{"main", kPage, "plugin:websocket|connect", socket("wss://api.quorval.ai/api/v1/ws/events"),
                 ""},
        CallCase{"main", kPage, "plugin:websocket|connect", socket("wss://api.deepgram.com/v1/listen"), ""},
        CallCase{"main", kPage, "plugin:websocket|connect", socket("ws://api.quorval.ai/api/v1/ws/events"),
                 http_refusal("ws://api.quorval.ai/api/v1/ws/events")},
        CallCase{"main", kPage, "plugin:websocket|connect", socket("wss://files.quorval.ai/x"),
                 http_refusal("wss://files.quorval.ai/x")},
        CallCase{"main", kPage, "plugin:websocket|connect", socket("ws://127.0.0.1:8001/"),
                 http_refusal("ws://127.0.0.1:8001/")},
        CallCase{"main", kPage, "plugin:websocket|connect", {}, http_refusal("")},
        CallCase{"teach-hud", kHudPage, "plugin:websocket|connect", socket("wss://api.quorval.ai/x"),
                 refusal("plugin:websocket|connect")}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    HttpScope, CallChecks,
    ::testing::Values(
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://api.quorval.ai/api/v1/me"), ""},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://files.quorval.ai/x"), ""},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://API.Quorval.AI"), ""},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://api.quorval.ai:443/x"), ""},
        // Development servers' ports on this computer are anyone's: a release reaches none of them.
        CallCase{"main", kPage, "plugin:http|fetch", fetch("ws://localhost:8001/live/any/path"),
                 http_refusal("ws://localhost:8001/live/any/path")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("http://127.0.0.1:8001/"),
                 http_refusal("http://127.0.0.1:8001/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("http://localhost:8004/"),
                 http_refusal("http://localhost:8004/")},
        CallCase{"scribe-widget", kPage, "plugin:http|fetch", fetch("http://localhost:48010/x"),
                 http_refusal("http://localhost:48010/x")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("http://localhost:8002/"),
                 http_refusal("http://localhost:8002/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("http://127.0.0.1:8000/"),
                 http_refusal("http://127.0.0.1:8000/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("http://api.quorval.ai/"),
                 http_refusal("http://api.quorval.ai/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://api.quorval.ai:8443/"),
                 http_refusal("https://api.quorval.ai:8443/")},
        // The apex is not a subdomain, and a look-alike that only ends in the text is none either.
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://quorval.ai/"),
                 http_refusal("https://quorval.ai/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://evilquorval.ai/"),
                 http_refusal("https://evilquorval.ai/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://evil.example/.quorval.ai/"),
                 http_refusal("https://evil.example/.quorval.ai/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("http://localhost:8000@evil.example/"),
                 http_refusal("http://localhost:8000@evil.example/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://api.quorval.ai@evil.example/"),
                 http_refusal("https://api.quorval.ai@evil.example/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("https://api%2equorval.ai/"),
                 http_refusal("https://api%2equorval.ai/")},
        CallCase{"main", kPage, "plugin:http|fetch", fetch("http://localhost:99999/"),
                 http_refusal("http://localhost:99999/")}),
    case_name);

// The declared 145 and the three socket commands the program serves for the pages.
TEST(Authority, MainIsGrantedEveryKeyAndKeysAreTheDeclared145AndTheSockets) {
  const auto& a = authority();
  EXPECT_EQ(a.allowed.size(), 148u);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_TRUE(a.global_scopes.empty());
  for (const auto& [key, grants] : a.allowed) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_TRUE(check_plugin_call(a, {"main", kPage}, key).has_value()) << key;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_EQ(g.context, CallContext::local) << key;
    }
  }
  // The HUD reaches everything except the network, storage, notifications, opener, process,
  // updater, zoom and the three window controls of main.
  std::size_t hud = 0;
  for (const auto& [key, grants] : a.allowed)
    hud += check_plugin_call(a, {"teach-hud", kHudPage}, key).has_value();
  EXPECT_EQ(hud, 148u - 5 - 14 - 16 - 1 - 2 - 4 - 1 - 3 - 3);
}

TEST(Authority, ScopesAreNumberedPerCommandAndHandedToThePlugin) {
  const auto& a = authority();
  ASSERT_EQ(a.scopes.size(), 9u);
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"plugin:opener|open_url", 1},      {"plugin:http|fetch", 2},
      {"plugin:http|fetch_cancel", 3},    {"plugin:http|fetch_send", 4},
      {"plugin:http|fetch_read_body", 5}, {"plugin:http|fetch_cancel_body", 6}};
  for (const auto& [key, number] : expected) {
    const auto& grants = a.allowed.at(key);
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].scope, number) << key;
    auto call = check_plugin_call(a, {"main", kPage}, key);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->scope, &a.scopes.at(number)) << key;
  }
  for (std::uint32_t n = 2; n <= 6; ++n) {
    std::vector<std::string> urls;
    for (const auto& e : a.scopes.at(n).allow) {
      EXPECT_TRUE(e.pattern.has_value()) << e.url;
      urls.push_back(e.url);
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"https://api.quorval.ai/*", "https://*.quorval.ai/*"}));
    EXPECT_TRUE(a.scopes.at(n).deny.empty());
  }
  EXPECT_FALSE(check_plugin_call(a, {"main", kPage}, "plugin:event|emit")->scope);
}

TEST(Authority, DevelopmentBuildAlsoTrustsItsDevelopmentServer) {
  auto dev = product_authority(product_settings(), /*development_build=*/true);
  EXPECT_TRUE(is_local_page(dev, "http://localhost:1420/index.html"));
  EXPECT_TRUE(is_local_page(dev, kPage));
  EXPECT_FALSE(is_local_page(dev, "http://localhost:1421/"));
  EXPECT_FALSE(is_local_page(dev, "http://x@localhost:1420/"));
  EXPECT_TRUE(check_http_url(dev.scopes.at(2), "http://localhost:8001/x").has_value());
  EXPECT_FALSE(check_http_url(authority().scopes.at(2), "http://localhost:8001/x").has_value());
}

// The scope check reads an address as the HTTP and WebSocket clients do (one parser for both): what
// the clients refuse is out of scope, and what is in scope is where they connect.
TEST(UrlPattern, TheScopeReadsAnAddressAsTheClientsDo) {
  // A development build's scope, which also holds loopback origins.
  const auto development = product_authority(product_settings(), /*development_build=*/true);
  const auto& fetch = development.scopes.at(2);
  struct Case {
    const char* url;
    const char* origin;  // where the clients connect; empty when the address is out of scope
  };
  const std::vector<Case> cases = {
      {"http://localhost:8001x/", ""},  // the clients refuse it; the old check allowed it
      {"https://x.quorval.ai:evil.com/", ""},
      {"https://x.quorval.ai:443@evil.com/", ""},
      {"https://evil.com\\.quorval.ai/", ""},
      {"https://evil.com#.quorval.ai/", ""},
      {"https://x.quorval.ai./", ""},
      {"http://localhost:0/", ""},
      {"http://localhost:65536/", ""},
      {"https://quorval.ai/", ""},
      {"https://x.quorval.ai\\@evil.com/", "https://x.quorval.ai"},
      {"HTTPS://X.Quorval.AI:443/a", "https://x.quorval.ai"},
      {"http://localhost:08001/a", "http://localhost:8001"},
      {"http://local%68ost:8001/", ""},  // a percent-encoded host, refused as written
      {"http://0x7f.0.0.1:8001/", "http://127.0.0.1:8001"},
      {"ws://localhost:8001/socket", "ws://localhost:8001"},
  };
  for (const auto& c : cases) {
    const bool in_scope = check_http_url(fetch, c.url).has_value();
    EXPECT_EQ(in_scope, *c.origin != 0) << c.url;
    if (!in_scope) continue;
    auto parsed = core::Url::parse(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(parsed->origin(), c.origin) << c.url;
  }
}

TEST(UrlPattern, RefusesFormsItCannotMatchSafely) {
  for (const char* bad : {"https:/x", "://host", "https://a*b.example/*", "https://host/path/*",
                          "https://host:x/*", "https://host:/*", "https://user@host/*", "custom://host/*"}) {
    EXPECT_FALSE(parse_url_pattern(bad).has_value()) << bad;
  }
  auto any_port = parse_url_pattern("custom://host:*");
  ASSERT_TRUE(any_port.has_value());
  EXPECT_TRUE(url_matches(*any_port, "custom://host:9/"));
}

}  // namespace
}  // namespace quorval::config
