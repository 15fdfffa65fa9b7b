// The pure checks of the remote-debugging connect: DevToolsActivePort's contents and location, the
// relay address, and the website scope.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "chrome/chrome_connection.h"
#include "support/temp_dir.h"

namespace quorval::chrome {
namespace {

const std::string kBrowserPath = "/devtools/browser/6f1c2d3e-aaaa-bbbb-cccc-1234567890ab";

struct PortFileCase {
  const char* name;
  std::string contents;
  std::optional<std::string> url;
};

class PortFile : public ::testing::TestWithParam<PortFileCase> {};

TEST_P(PortFile, GivesTheBrowserAddressOrRefuses) {
  const auto& c = GetParam();
  auto url = devtools_browser_url(c.contents);
  if (c.url) {
    ASSERT_TRUE(url.has_value()) << c.contents;
    EXPECT_EQ(*url, *c.url);
  } else {
    ASSERT_FALSE(url.has_value()) << c.contents;
    EXPECT_EQ(url.error(), kInvalidChromeConnectionFile);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortFile,
    ::testing::Values(
        PortFileCase{"Plain", "9222\n" + kBrowserPath + "\n", "ws://127.0.0.1:9222" + kBrowserPath},
        PortFileCase{"WithoutFinalNewline", "9222\n" + kBrowserPath, "ws://127.0.0.1:9222" + kBrowserPath},
        PortFileCase{"CarriageReturnsAndSpaces", "  9222 \r\n\t" + kBrowserPath + "  \r\n",
                     "ws://127.0.0.1:9222" + kBrowserPath},
        PortFileCase{"LeadingPlus", "+65535\n" + kBrowserPath, "ws://127.0.0.1:65535" + kBrowserPath},
        PortFileCase{"ExtraLinesIgnored", "9222\n" + kBrowserPath + "\nmore\n",
                     "ws://127.0.0.1:9222" + kBrowserPath},
        PortFileCase{"ShortestPath", "1\n/devtools/browser/", "ws://127.0.0.1:1/devtools/browser/"},
        PortFileCase{"PortZero", "0\n" + kBrowserPath, std::nullopt},
        PortFileCase{"PortTooLarge", "65536\n" + kBrowserPath, std::nullopt},
        PortFileCase{"PortNegative", "-1\n" + kBrowserPath, std::nullopt},
        PortFileCase{"PortNotDecimal", "0x50\n" + kBrowserPath, std::nullopt},
        PortFileCase{"PortEmpty", "\n" + kBrowserPath, std::nullopt},
        PortFileCase{"OneLine", "9222", std::nullopt}, PortFileCase{"Empty", "", std::nullopt},
        PortFileCase{"QuestionMark", "9222\n/devtools/browser/ab?x", std::nullopt},
        PortFileCase{"Hash", "9222\n/devtools/browser/ab#x", std::nullopt},
        PortFileCase{"Backslash", "9222\n/devtools/browser/ab\\x", std::nullopt},
        PortFileCase{"InnerSpace", "9222\n/devtools/browser/a b", std::nullopt},
        PortFileCase{"PageTarget", "9222\n/devtools/page/ABC", std::nullopt},
        PortFileCase{"PathTooLong", "9222\n/devtools/browser/" + std::string(183, 'a'), std::nullopt},
        PortFileCase{"PathLongest", "9222\n/devtools/browser/" + std::string(182, 'a'),
                     "ws://127.0.0.1:9222/devtools/browser/" + std::string(182, 'a')}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct RelayCase {
  const char* name;
  const char* url;
  std::optional<std::string_view> refusal;  // none: accepted
};

class RelayAddress : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayAddress, AcceptsOnlyTheServiceOrALocalBackend) {
  const auto& c = GetParam();
  auto url = check_chrome_relay_url(c.url, "quorval.ai");
  if (!c.refusal) {
    EXPECT_TRUE(url.has_value()) << c.url;
  } else {
    ASSERT_FALSE(url.has_value()) << c.url;
    EXPECT_EQ(url.error(), *c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayAddress,
    ::testing::Values(
        RelayCase{"Service", "wss://quorval.ai/api/v1/harness/sessions/s1/chrome/relay", std::nullopt},
        RelayCase{"Subdomain", "wss://eu.app.quorval.ai:8443/api/v1/harness/sessions/s1/chrome/relay",
                  std::nullopt},
        RelayCase{"SegmentWithSlashes", "wss://quorval.ai/api/v1/harness/sessions/a/b/c/chrome/relay",
                  std::nullopt},
        RelayCase{"SegmentNotExamined", "wss://quorval.ai/api/v1/harness/sessions//chrome/relay",
                  std::nullopt},
        RelayCase{"LocalhostPlain", "ws://localhost:8000/api/v1/harness/sessions/s1/chrome/relay",
                  std::nullopt},
        RelayCase{"LoopbackPlain", "ws://127.0.0.1:8000/api/v1/harness/sessions/s1/chrome/relay",
                  std::nullopt},
        RelayCase{"Ipv6LoopbackPlain", "ws://[::1]:8000/api/v1/harness/sessions/s1/chrome/relay",
                  std::nullopt},
        RelayCase{"ServicePlain", "ws://quorval.ai/api/v1/harness/sessions/s1/chrome/relay",
                  kRelayNotAllowed},
        RelayCase{"LocalhostSecure", "wss://localhost/api/v1/harness/sessions/s1/chrome/relay",
                  kRelayNotAllowed},
        RelayCase{"LongerDomain", "wss://notquorval.ai/api/v1/harness/sessions/s1/chrome/relay",
                  kRelayNotAllowed},
        RelayCase{"OtherHost", "wss://example.com/api/v1/harness/sessions/s1/chrome/relay", kRelayNotAllowed},
        RelayCase{"Https", "https://quorval.ai/api/v1/harness/sessions/s1/chrome/relay", kRelayNotAllowed},
        RelayCase{"Query", "ws://localhost/api/v1/harness/sessions/s1/chrome/relay?x=1", kRelayNotAllowed},
        RelayCase{"EmptyQuery", "ws://localhost/api/v1/harness/sessions/s1/chrome/relay?", kRelayNotAllowed},
        RelayCase{"Fragment", "wss://quorval.ai/api/v1/harness/sessions/s1/chrome/relay#f", kRelayNotAllowed},
        RelayCase{"UserName", "wss://u@quorval.ai/api/v1/harness/sessions/s1/chrome/relay", kRelayNotAllowed},
        RelayCase{"Password", "wss://:p@quorval.ai/api/v1/harness/sessions/s1/chrome/relay",
                  kRelayNotAllowed},
        RelayCase{"TrailingSlash", "wss://quorval.ai/api/v1/harness/sessions/s1/chrome/relay/",
                  kRelayNotAllowed},
        RelayCase{"OtherPath", "wss://quorval.ai/api/v1/devices/connect", kRelayNotAllowed},
        RelayCase{"NotAUrl", "not a url", kInvalidConnectionAddress},
        RelayCase{"Empty", "", kInvalidConnectionAddress}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ScopeOrigins, AnyEntryThatIsNotExactlyAnOriginFails) {
  EXPECT_FALSE(parse_scope_origins({}));
  EXPECT_FALSE(parse_scope_origins({"https://ehr.example", "http://127.0.0.1:8080"}));
  for (const char* bad :
       {"https://ehr.example/", "https://ehr.example/path", "https://u@ehr.example", "https://EHR.example",
        "https://ehr.example:443", "ftp://ehr.example", "ehr.example"}) {
    EXPECT_TRUE(parse_scope_origins({"https://ok.example", bad})) << bad;
  }
}

TEST(PortFileLocation, ChromesFolderFirstThenChromiumsThenChromesByDefault) {
  testing::TempDir dir;
  std::map<std::string, std::string> vars{{"XDG_CONFIG_HOME", dir.path().string()}};
  chrome_extension::EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(read_devtools_active_port(env).value(), dir.path() / "google-chrome" / "DevToolsActivePort");
  std::filesystem::create_directories(dir.path() / "chromium");
  std::ofstream(dir.path() / "chromium" / "DevToolsActivePort") << "1\n/devtools/browser/x\n";
  EXPECT_EQ(read_devtools_active_port(env).value(), dir.path() / "chromium" / "DevToolsActivePort");
  std::filesystem::create_directories(dir.path() / "google-chrome");
  std::ofstream(dir.path() / "google-chrome" / "DevToolsActivePort") << "1\n/devtools/browser/x\n";
  EXPECT_EQ(read_devtools_active_port(env).value(), dir.path() / "google-chrome" / "DevToolsActivePort");

  vars = {{"HOME", dir.path().string()}};
  EXPECT_EQ(read_devtools_active_port(env).value(),
            dir.path() / ".config" / "google-chrome" / "DevToolsActivePort");
  vars.clear();
  EXPECT_EQ(read_devtools_active_port(env).error(), kChromeDirectoryUnavailable);
}

}  // namespace
}  // namespace quorval::chrome
