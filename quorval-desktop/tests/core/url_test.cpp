#include "core/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace quorval::core {
namespace {

using nlohmann::json;

// Node's WHATWG `URL` is the reference. One node process answers the whole table: it reads a JSON
// array of inputs and prints one record per input.
constexpr const char* kNodeScript = R"JS(
const fs = require('fs');
const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const parsed = input.urls.map((text) => {
  try {
    const u = new URL(text);
    return {ok: true, href: u.href, origin: u.origin, protocol: u.protocol, username: u.username,
            password: u.password, hostname: u.hostname, port: u.port, pathname: u.pathname};
  } catch (e) {
    return {ok: false};
  }
});
const segments = input.segment_hrefs.map((href) => {
  const u = new URL(href);
  return {stable: u.href === href, segments: u.pathname.split('/').slice(1).map(decodeURIComponent)};
});
process.stdout.write(JSON.stringify({parsed, segments}));
)JS";

json run_node(const json& input) {
  auto dir = std::filesystem::temp_directory_path() /
             ("quorval-url-oracle-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&input)));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "oracle.js") << kNodeScript;
  std::ofstream(dir / "input.json") << input.dump();
  std::string command =
      "timeout 60 node " + (dir / "oracle.js").string() + " " + (dir / "input.json").string();
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  return json::parse(output);
}

// Addresses the program meets (service bases, device API and relay addresses, web origins, the
// extension's page) and the parsing rules that decide how they compare.
const std::vector<std::string> kUrls = {
    // scheme and host case, default ports, trailing dots
    "https://EXAMPLE.com",
    "HTTPS://Example.COM:443/",
    "https://example.com:0443/a",
    "https://example.com:8443",
    "http://example.com:80/",
    "wss://Quorval.example:443/api/v1/devices/connect",
    "ws://localhost:80/x",
    "ws://127.0.0.1:8000/api/v1/devices/connect",
    "ftp://example.com:21/",
    "https://ExAmPlE.COM./",
    "HTTP://EXAMPLE.COM/API/V1",
    // paths: dot segments in all spellings, percent-encoding sets
    "http://example.com/a/./b/../c",
    "https://example.com/a/%2e/b/%2E%2e/c",
    "https://example.com/a/..",
    "https://example.com/a/.",
    "https://example.com/..%2f",
    "https://example.com/a b/<>\"`{}|^[]",
    "https://example.com/%7e/%7E/%zz",
    "https://example.com/api/v1/",
    "https://example.com/api/v1//",
    "https://example.com/\xc3\xa9t\xc3\xa9",
    "https:\\\\example.com\\a\\b",
    "https:example.com/x",
    "https:///example.com/",
    "https://example.com\\@evil.com/",
    // queries and fragments
    "https://example.com?x='y'",
    "foo://example.com/x?'y'",
    "https://example.com/?",
    "https://example.com/#",
    "https://example.com/?q=a b&r=\xc3\xbc#a b`<>",
    "wss://example.com/api?x=1#f",
    // white space and controls
    "  https://example.com/  ",
    "https://exa\tmple.com/\n",
    "\x01https://example.com/\x1f",
    // user information
    "https://user:pa ss@example.com/",
    "https://a@b@example.com/",
    "https://:@example.com/",
    "https://example.com:443@evil.com/",
    "https://evil.com#@example.com",
    "https://@example.com",
    // hosts: IDNA, percent-encoding, forbidden code points
    "https://m\xc3\xbcnchen.example/",
    "https://xn--mnchen-3ya.example/",
    "https://ex%41mple.com/",
    "http://%E2%98%83.example/",
    "https://\xef\xbc\xa5\xef\xbc\xb8.com/",
    "https://exa_mple.com/",
    "http://-a-.com/",
    "https://a..b/",
    "https://ex ample.com/",
    "https://ex%zzample.com",
    "https://exa<mple.com/",
    "https://exa^mple.com/",
    "https://xn--/",
    "https://xn--zz-zz.com/",
    // IPv4 in all the forms the standard reads
    "http://127.1/",
    "http://0x7f.0.0.1/",
    "http://0177.0.0.1/",
    "http://2130706433/",
    "http://127.0.0.1./",
    "http://256.0.0.1/",
    "http://1.2.3.4.5/",
    "http://a.b.c.0x10/",
    "http://0x100000000/",
    "http://1.2.3.09/",
    "http://999999999999/",
    "http://127.0.0.1:65535/",
    "http://4294967295/",
    // IPv6
    "http://[::1]:8080/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[2001:DB8::1]/",
    "http://[::ffff:127.0.0.1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0:0:0:2:0:0:3]/",
    "http://[::]/",
    "http://[::1/",
    "http://[::1]x/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1%25eth0]/",
    // ports
    "https://example.com:65536/",
    "https://example.com:99999999999",
    "https://example.com:-1",
    "https://example.com:/",
    "https://example.com:8a/",
    "https://:443/",
    // non-special schemes
    "chrome-extension://abcdefghijklmnop/options.html",
    "chrome-extension://ABC/opt.html?add=x",
    "mailto:User@Example.COM",
    "foo:/.//x",
    "foo://",
    "foo://[::1]/",
    "foo://Host:99/P",
    "javascript:alert(1)",
    "foo://ho^st/",
    "foo://h%41st/a/../b",
    "urn:isbn:0451450523",
    // not absolute
    "not a url",
    "1http://x/",
    "",
    "://example.com",
    "/relative/path",
    "https://",
    // empty hosts
    "https:///",
    "http://?x",
    "http://#x",
};

TEST(UrlOracle, ParsingMatchesNodeWhatwgUrl) {
  json input;
  input["urls"] = kUrls;
  std::vector<std::string> hrefs;
  const std::vector<std::vector<std::string>> segment_cases = {
      {"api", "v1", "devices", "dev-1", "tasks", "a/b", "heartbeat"},
      {"x?y#z", "%41", "%2e%2e", "\xc3\xbc", "a\\b", "sp ace", "semi;colon", "q'uote", "{}`|^[]"},
      {"...", ".a", "a."},
  };
  for (const auto& segments : segment_cases) {
    auto url = Url::parse("https://example.com/");
    ASSERT_TRUE(url.has_value());
    ASSERT_TRUE(url->set_path_segments(segments).has_value());
    hrefs.push_back(url->href());
  }
  input["segment_hrefs"] = hrefs;

  json oracle = run_node(input);
  ASSERT_EQ(oracle["parsed"].size(), kUrls.size());
  for (std::size_t i = 0; i < kUrls.size(); ++i) {
    const auto& expected = oracle["parsed"][i];
    const auto& text = kUrls[i];
    auto url = Url::parse(text);
    ASSERT_EQ(url.has_value(), expected["ok"].get<bool>())
        << json(text).dump() << (url ? " -> " + url->href() : "");
    if (!url) continue;
    EXPECT_EQ(url->href(), expected["href"]) << json(text).dump();
    EXPECT_EQ(url->origin(), expected["origin"]) << json(text).dump();
    EXPECT_EQ(url->scheme() + ":", expected["protocol"]) << json(text).dump();
    EXPECT_EQ(url->username(), expected["username"]) << json(text).dump();
    EXPECT_EQ(url->password(), expected["password"]) << json(text).dump();
    EXPECT_EQ(url->host(), expected["hostname"]) << json(text).dump();
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", expected["port"]) << json(text).dump();
    EXPECT_EQ(url->path(), expected["pathname"]) << json(text).dump();

    // A canonical web origin is exactly what node reports as the origin of an http(s) URL
    // without credentials.
    bool canonical = (expected["protocol"] == "http:" || expected["protocol"] == "https:") &&
                     expected["username"] == "" && expected["password"] == "" && expected["origin"] == text;
    EXPECT_EQ(is_canonical_web_origin(text), canonical) << json(text).dump();
  }

  ASSERT_EQ(oracle["segments"].size(), segment_cases.size());
  for (std::size_t i = 0; i < segment_cases.size(); ++i) {
    EXPECT_TRUE(oracle["segments"][i]["stable"].get<bool>()) << hrefs[i];
    EXPECT_EQ(oracle["segments"][i]["segments"].get<std::vector<std::string>>(), segment_cases[i])
        << hrefs[i];
  }
}

TEST(Url, SegmentsAreEncodedOneLevelEachAndDotSegmentsLeftOut) {
  auto url = Url::parse("https://sub.example.com:8443/ignored/path?q#f");
  ASSERT_TRUE(url.has_value());
  std::vector<std::string> segments = {"api", "v1", "devices", "d1",  "tasks",
                                       "a/b", ".",  "..",      "%2F", "heartbeat"};
  ASSERT_TRUE(url->set_path_segments(segments).has_value());
  url->clear_query();
  url->clear_fragment();
  EXPECT_EQ(url->href(), "https://sub.example.com:8443/api/v1/devices/d1/tasks/a%2Fb/%252F/heartbeat");
}

TEST(Url, SchemeChangeKeepsHostAndPortAndDropsANowDefaultPort) {
  struct Case {
    const char* from;
    const char* scheme;
    const char* href;
  };
  for (auto c : {Case{"https://example.com/", "wss", "wss://example.com/"},
                 Case{"http://localhost:8000/", "ws", "ws://localhost:8000/"},
                 Case{"http://localhost:443/", "wss", "wss://localhost/"},
                 Case{"https://example.com:80/", "ws", "ws://example.com/"}}) {
    auto url = Url::parse(c.from);
    ASSERT_TRUE(url.has_value());
    ASSERT_TRUE(url->set_scheme(c.scheme).has_value()) << c.from;
    EXPECT_EQ(url->href(), c.href);
  }
  auto special = Url::parse("https://example.com/");
  EXPECT_FALSE(special->set_scheme("chrome-extension").has_value());
  EXPECT_EQ(special->href(), "https://example.com/");
}

TEST(Url, PathSetterEncodesAndResolvesDotSegments) {
  auto url = Url::parse("wss://example.com/");
  ASSERT_TRUE(url->set_path("/api/v1/harness/sessions/s-1_a/chrome/relay").has_value());
  EXPECT_EQ(url->href(), "wss://example.com/api/v1/harness/sessions/s-1_a/chrome/relay");
  ASSERT_TRUE(url->set_path("a b/../c?d").has_value());
  EXPECT_EQ(url->path(), "/c%3Fd");
  EXPECT_EQ(url->request_target(), "/c%3Fd");
}

TEST(Url, QueryPairsUseFormEncoding) {
  auto url = Url::parse("chrome-extension://abcdefghijklmnopabcdefghijklmnop/options.html");
  ASSERT_TRUE(url.has_value());
  url->append_query_pair("add", "https://a.example,http://127.0.0.1:8080");
  EXPECT_EQ(url->href(),
            "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
            "options.html?add=https%3A%2F%2Fa.example%2Chttp%3A%2F%"
            "2F127.0.0.1%3A8080");
  auto with_query = Url::parse("https://example.com/p?x=1");
  with_query->append_query_pair("a b", "*-._~");
  EXPECT_EQ(with_query->href(), "https://example.com/p?x=1&a+b=*-._%7E");
}

TEST(Url, LoopbackHosts) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (auto c :
       {Case{"http://localhost:1/", true}, Case{"http://127.0.0.1/", true}, Case{"ws://127.1.2.3/", true},
        Case{"http://[::1]/", true}, Case{"http://127.1/", true}, Case{"http://localhost.example/", false},
        Case{"http://128.0.0.1/", false}, Case{"http://[::2]/", false}, Case{"foo://localhost/", false}}) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(is_loopback_host(*url), c.loopback) << c.url;
  }
}

}  // namespace
}  // namespace quorval::core
