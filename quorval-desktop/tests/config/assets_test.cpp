#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "asset_fixture.h"
#include "config/app_context.h"

namespace quorval::config {
namespace {

using testing::AssetFixture;

const std::string kIndex = "<!doctype html><title>Quorval</title><div id=\"root\"></div>";
const std::string kScript = "export const answer = 42;\n";
const std::string kDocsIndex = "<!doctype html><title>Docs</title>";
const std::string kFont(3000, '\x07');

AssetFixture fixture() {
  return AssetFixture({{"/index.html", kIndex},
                       {"/assets/index-CsOXg3ET.js", kScript},
                       {"/docs/index.html", kDocsIndex},
                       {"/assets/manrope.woff2", kFont}});
}

struct ServeCase {
  std::string request;
  std::string body;
  std::string mime;
};

class ServingRules : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServingRules, AnswersTheAssetTheRulesPick) {
  auto files = fixture();
  auto policy = content_security_policy(product_settings());
  auto reply = serve_asset(files.assets(), policy, GetParam().request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, GetParam().body);
  EXPECT_EQ(reply.mime, GetParam().mime);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ServingRules,
    ::testing::Values(
        // "/" loses its slash, "" is missing, "" + "/index.html" is found.
        ServeCase{"/", kIndex, "text/html"}, ServeCase{"", kIndex, "text/html"},
        ServeCase{"/index.html", kIndex, "text/html"}, ServeCase{"index.html", kIndex, "text/html"},
        // The windows' pages differ only in their query.
        ServeCase{"index.html?widget=1", kIndex, "text/html"},
        ServeCase{"/index.html?widget=teach", kIndex, "text/html"},
        ServeCase{"/assets/index-CsOXg3ET.js", kScript, "text/javascript"},
        ServeCase{"/assets/index-CsOXg3ET.js/", kScript, "text/javascript"},
        ServeCase{"/assets/manrope.woff2", kFont, "font/woff2"},
        // A folder with an index page, with and without its slash.
        ServeCase{"/docs", kDocsIndex, "text/html"}, ServeCase{"/docs/", kDocsIndex, "text/html"},
        // Client-side routes and unknown files load the main page.
        ServeCase{"/consultations/7f3c2a", kIndex, "text/html"},
        ServeCase{"/assets/missing.js", kIndex, "text/html"}, ServeCase{"/assets", kIndex, "text/html"}));

TEST(ServeAsset, HtmlRepliesCarryThePolicyWithHashesAndNoncesOthersNone) {
  auto files = fixture();
  ScriptHashes hashes = script_hashes({"window.__shell = 1;"});
  hashes.per_page["/docs/index.html"] = {"'sha256-page'"};
  auto policy = content_security_policy(product_settings());
  auto assets = files.assets(hashes);

  auto page = serve_asset(assets, policy, "/docs/", PageNonces{"scr1", "sty1"});
  const std::string header = page.headers.at("Content-Security-Policy");
  const std::string script_src =
      "script-src 'self' blob: " + hashes.global.at(0) + " 'sha256-page' 'nonce-scr1'";
  EXPECT_NE(header.find(script_src + ";"), std::string::npos) << header;
  EXPECT_NE(header.find("style-src 'self' 'unsafe-inline' 'nonce-sty1';"), std::string::npos) << header;
  EXPECT_NE(header.find("default-src 'self' ipc: http://ipc.localhost; "), std::string::npos) << header;

  // The main page has no hashes of its own; the global one is still there, and no nonce was asked for.
  auto index = serve_asset(assets, policy, "/");
  EXPECT_NE(index.headers.at("Content-Security-Policy")
                .find("script-src 'self' blob: " + hashes.global.at(0) + ";"),
            std::string::npos);

  EXPECT_TRUE(serve_asset(assets, policy, "/assets/index-CsOXg3ET.js").headers.empty());
}

TEST(ServeAsset, DamagedBytesAnswer500AndAMissingMainPage404) {
  auto files = fixture();
  files.damage(0);  // the table is sorted: "/assets/index-CsOXg3ET.js"
  auto policy = content_security_policy(product_settings());
  EXPECT_EQ(serve_asset(files.assets(), policy, "/assets/index-CsOXg3ET.js").status, 500);
  EXPECT_EQ(serve_asset(files.assets(), policy, "/").status, 200);

  AssetFixture no_index(std::vector<AssetFixture::File>{{"/assets/a.js", "1"}});
  auto reply = serve_asset(no_index.assets(), policy, "/somewhere");
  EXPECT_EQ(reply.status, 404);
  EXPECT_TRUE(reply.body.empty());
}

TEST(ServeAsset, ContentTypesFollowTheExtension) {
  EXPECT_EQ(mime_type_for("/a/b.CSS"), "text/css");
  EXPECT_EQ(mime_type_for("/a.json"), "application/json");
  EXPECT_EQ(mime_type_for("/favicon.ico"), "image/vnd.microsoft.icon");
  EXPECT_EQ(mime_type_for("/archive"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/dir.v2/file"), "application/octet-stream");
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedAssets, EveryFileOfTheBuildIsServedByteIdentical) {
  auto assets = embedded_assets();
  const std::filesystem::path root = std::filesystem::path(QUORVAL_SOURCE_DIR) / embedded_assets_origin();
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  ASSERT_NE(assets.find("/index.html"), nullptr);
  EXPECT_TRUE(std::is_sorted(assets.table.begin(), assets.table.end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; }));

  const auto context = app_context(assets);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto rel = "/" + std::filesystem::relative(entry.path(), root).generic_string();
    if (rel.find("/.") != std::string::npos) continue;
    ++files;
    auto reply = serve_asset(context, rel);
    EXPECT_EQ(reply.status, 200) << rel;
    EXPECT_EQ(reply.mime, mime_type_for(rel)) << rel;
    EXPECT_TRUE(reply.body == read_file(entry.path())) << rel << " differs from the file of the build";
  }
  EXPECT_EQ(files, assets.table.size());
}

}  // namespace
}  // namespace quorval::config
