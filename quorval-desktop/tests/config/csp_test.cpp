#include <gtest/gtest.h>

#include "config/csp.h"

namespace quorval::config {
namespace {

TEST(ContentSecurityPolicy, DirectivesAndSourceOrderAreExact) {
  auto policy = content_security_policy(product_settings());
  ASSERT_NE(policy.find("connect-src"), nullptr);
  EXPECT_EQ(*policy.find("connect-src"),
            "'self' ipc: http://ipc.localhost https://api.quorval.ai https://api.deepgram.com "
            "https://oauth2.googleapis.com");
  EXPECT_EQ(policy_header_for_page(policy, {}, "/index.html"),
            "default-src 'self' ipc: http://ipc.localhost; connect-src " + *policy.find("connect-src") +
                "; font-src 'self' data:; img-src 'self' data: blob:; script-src 'self' blob:; "
                "style-src 'self' 'unsafe-inline'; worker-src 'self' blob:");
}

// Another local user may listen on a development server's port: only a development build names them.
TEST(ContentSecurityPolicy, OnlyADevelopmentBuildReachesTheDevelopmentServers) {
  const std::string release = *content_security_policy(product_settings()).find("connect-src");
  const std::string development = *content_security_policy(product_settings(), true).find("connect-src");
  for (const char* origin : {"ws://localhost:1420", "ws://localhost:1421", "http://localhost:8000",
                             "http://localhost:8001", "ws://localhost:8001", "http://127.0.0.1:8001",
                             "ws://127.0.0.1:8001", "http://localhost:8004", "http://localhost:48010"}) {
    EXPECT_EQ(release.find(origin), std::string::npos) << origin;
    EXPECT_NE(development.find(origin), std::string::npos) << origin;
  }
  EXPECT_EQ(release.find("localhost:"), std::string::npos) << release;
  // The pages open no socket of the engine's own: the program opens them (plugin:websocket).
  EXPECT_EQ(release.find("ws:"), std::string::npos) << release;
  EXPECT_EQ(release.find("wss:"), std::string::npos) << release;
  EXPECT_EQ(release.find("127.0.0.1"), std::string::npos) << release;
}

TEST(ContentSecurityPolicy, OutsideHostsFollowTheSettings) {
  Settings s = product_settings();
  s.service_base_url = "https://staging.example.org";
  s.deepgram_api_host = "stt.example.net";
  s.google_oauth_token_host = "tokens.example.com";
  const std::string connect = *content_security_policy(s).find("connect-src");
  EXPECT_TRUE(
      connect.ends_with(" https://staging.example.org https://stt.example.net https://tokens.example.com"))
      << connect;
}

TEST(ScriptHashes, SourceIsTheBase64Sha256OfTheScript) {
  // Well-known digests: the empty text and "abc".
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(script_hash_source("abc").size(), 53u);

  auto hashes = script_hashes({"a()", "b()"});
  EXPECT_EQ(hashes.global, (std::vector<std::string>{script_hash_source("a()"), script_hash_source("b()")}));
  ASSERT_EQ(hashes.per_page.size(), 1u);
  EXPECT_TRUE(hashes.per_page.at("/index.html").empty());
}

TEST(ScriptHashes, NoncesAreFreshAndUsableAsSources) {
  auto a = make_nonce();
  auto b = make_nonce();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_of("' ;"), std::string::npos);
}

}  // namespace
}  // namespace quorval::config
