#include <gtest/gtest.h>

#include "config/minisign.h"
#include "config/updater.h"
#include "support/minisign_signer.h"

namespace quorval::config {
namespace {

using testing::MinisignSigner;
using testing::to_base64;

const UpdateTarget kLinux{"linux", "x86_64"};

std::string release_document(const std::string& version, const std::string& platform = "linux-x86_64") {
  return nlohmann::json{
      {"version", version},
      {"notes", "Faster start-up."},
      {"pub_date", "2026-06-12T09:00:00Z"},
      {"platforms",
       {{platform, {{"url", "https://api.quorval.ai/dl/quorval.tar.gz"}, {"signature", "c2ln"}}}}}}
      .dump();
}

TEST(UpdateFeed, EndpointNamesTargetArchitectureAndVersion) {
  auto settings = updater_settings(product_settings());
  ASSERT_EQ(settings.endpoints.size(), 1u);
  EXPECT_EQ(update_endpoint_url(settings.endpoints[0], {"windows", "x86_64"}, "26.163.0"),
            "https://api.quorval.ai/api/v1/desktop-updates/windows/x86_64/26.163.0");
  auto json = plugin_settings_json(settings);
  EXPECT_EQ(json.size(), 1u);
  EXPECT_EQ(json["updater"]["windows"]["installMode"], "passive");
  EXPECT_EQ(json["updater"]["pubkey"], product_settings().update_public_key);
}

TEST(UpdateFeed, NoContentMeansNoUpdateNotAnError) {
  auto reply = read_update_reply(204, "", kLinux, "26.163.0");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(reply->has_value());
}

TEST(UpdateFeed, NewerReleaseYieldsItsPackageForThisPlatform) {
  auto reply = read_update_reply(200, release_document("26.170.1"), kLinux, "26.163.0");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((*reply)->version, "26.170.1");
  EXPECT_EQ((*reply)->notes, "Faster start-up.");
  EXPECT_EQ((*reply)->pub_date, "2026-06-12T09:00:00Z");
  EXPECT_EQ((*reply)->url, "https://api.quorval.ai/dl/quorval.tar.gz");
  EXPECT_EQ((*reply)->signature, "c2ln");
}

TEST(UpdateFeed, SameOrOlderVersionIsNoUpdate) {
  // 26.163.0-rc.1 sorts before 26.163.0; 26.99.0 is older although its text sorts later.
  for (const char* v : {"26.163.0", "26.163.0-rc.1", "26.99.0", "v26.162.9"}) {
    auto reply = read_update_reply(200, release_document(v), kLinux, "26.163.0");
    ASSERT_TRUE(reply.has_value()) << v << ": " << reply.error();
    EXPECT_FALSE(reply->has_value()) << v;
  }
}

TEST(UpdateFeed, FailuresAreReportedAsSentences) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::string unreadable = "The update server's answer is not a release document.";
  for (const auto& c : std::vector<Case>{
           {500, "", "The update server answered with status 500."},
           {404, release_document("27.0.0"), "The update server answered with status 404."},
           {200, "[]", unreadable},
           {200, R"({"version": "27"})", unreadable},
           {200, R"({"version": "27.0.0"})", unreadable},
           {200, release_document("27.0.0", "windows-x86_64"),
            "The update 27.0.0 has no package for linux-x86_64."},
       }) {
    auto reply = read_update_reply(c.status, c.body, kLinux, "26.163.0");
    ASSERT_FALSE(reply.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(reply.error(), c.error);
  }
}

// The reply is network input: it goes through the strict reader, and each refusal names why.
TEST(UpdateFeed, AReplyTheStrictReaderRefusesIsNotValidJson) {
  const std::string good = release_document("27.0.0");
  std::string deep = R"({"version":"27.0.0","x":)";
  for (int i = 0; i < 9; ++i) deep += "[";
  for (int i = 0; i < 9; ++i) deep += "]";
  deep += "}";
  struct Case {
    std::string body;
    std::string why;
  };
  for (const auto& c : std::vector<Case>{
           {"not json", "parse error at line 1, column 2"},
           {"", "parse error at line 1, column 1"},
           {"\xEF\xBB\xBF" + good, "byte-order mark before the JSON value"},
           {good + std::string("\0{}", 3), "a NUL byte"},
           {good + " x", "parse error"},
           {"/* feed */ " + good, "parse error at line 1, column 1"},
           {std::string(R"({"version":"27.0.0","notes":"caf)") + "\xE9\"}", "parse error"},
           {deep, "nesting deeper than 8 levels"},
       }) {
    auto reply = read_update_reply(200, c.body, kLinux, "26.163.0");
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_TRUE(reply.error().starts_with("The update server's answer is not valid JSON: ")) << reply.error();
    EXPECT_NE(reply.error().find(c.why), std::string::npos) << reply.error();
    EXPECT_TRUE(reply.error().ends_with(".")) << reply.error();
  }
}

class RecordingInstaller : public PackageInstaller {
 public:
  std::expected<void, std::string> install(std::string_view package, std::string_view mode) override {
    installed.emplace_back(package);
    install_mode = mode;
    return {};
  }
  std::vector<std::string> installed;
  std::string install_mode;
};

TEST(UpdateInstall, PackageWithAGoodSignatureIsInstalledBothAlgorithms) {
  MinisignSigner signer;
  UpdaterSettings settings = updater_settings(product_settings());
  settings.pubkey = signer.public_key_setting();
  const std::string package = "package bytes \x01\x02\x03";
  for (bool prehashed : {true, false}) {
    RecordingInstaller installer;
    auto result = install_verified_update(
        package, signer.sign(package, prehashed, "timestamp:1760000000\tfile:quorval.tar.gz\tversion:26.170.0"),
        settings, installer, "26.170.0", "26.163.0");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(installer.installed, std::vector<std::string>{package});
    EXPECT_EQ(installer.install_mode, "passive");
  }
}

TEST(UpdateInstall, BadSignatureIsRefusedAndNothingIsInstalled) {
  MinisignSigner signer;
  MinisignSigner stranger;
  UpdaterSettings settings = updater_settings(product_settings());
  settings.pubkey = signer.public_key_setting();
  const std::string package = "the real package";

  // A signature file whose trusted comment was changed after signing.
  std::string good_file;
  {
    auto key = parse_minisign_public_key(settings.pubkey);
    ASSERT_TRUE(key.has_value());
    auto decoded = signer.sign(package);
    std::string text(decoded.size(), '\0');
    std::size_t n = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), decoded.data(),
                                decoded.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    text.resize(n);
    good_file = text;
    ASSERT_TRUE(verify_minisign(*key, package, good_file).has_value()) << "the raw file form is accepted too";
  }
  std::string swapped_comment = good_file;
  swapped_comment.replace(swapped_comment.find("timestamp:"), 10, "timestamp:9");

  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"tampered package", package + "!", signer.sign(package),
            "The update signature does not match the package."},
           {"legacy signature of other bytes", package, signer.sign("other", false),
            "The update signature does not match the package."},
           {"another key", package, stranger.sign(package),
            "The update signature was made with another key."},
           {"swapped trusted comment", package, to_base64(swapped_comment),
            "The update signature's trusted comment does not verify."},
           {"not a signature", package, "c2ln", "The update signature is not a minisign signature."},
           {"empty", package, "", "The update signature is not a minisign signature."},
       }) {
    RecordingInstaller installer;
    auto result = install_verified_update(c.package, c.signature, settings, installer, "26.170.0", "26.163.0");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_TRUE(installer.installed.empty()) << c.name;
  }
}

// A compromised update server can offer any number: the version that counts is the one signed with
// the package, and it must be the one offered and newer than the running one.
TEST(UpdateInstall, TheSignedVersionMustBeTheOfferedOneAndNewer) {
  MinisignSigner signer;
  UpdaterSettings settings = updater_settings(product_settings());
  settings.pubkey = signer.public_key_setting();
  const std::string package = "an older signed build";
  struct Case {
    const char* name;
    std::string comment;
    const char* offered;
    std::string error;  // empty: installed
  };
  const std::string base = "timestamp:1760000000\tfile:quorval.tar.gz";
  for (const auto& c : std::vector<Case>{
           {"signed and offered alike", base + "\tversion:26.170.0", "26.170.0", ""},
           {"with a leading v", base + "\tversion:v26.170.0", "v26.170.0", ""},
           {"an older build offered under a higher number", base + "\tversion:26.100.0", "26.170.0",
            "The update signature is for version 26.100.0, not the offered 26.170.0."},
           {"signed older than the running one", base + "\tversion:26.100.0", "26.100.0",
            "The signed update 26.100.0 is not newer than the running 26.163.0."},
           {"signed the running one", base + "\tversion:26.163.0", "26.163.0",
            "The signed update 26.163.0 is not newer than the running 26.163.0."},
           {"no version signed", base, "26.170.0", "The update signature does not name the version it signs."},
           {"a version that does not parse", base + "\tversion:latest", "26.170.0",
            "The update signature does not name the version it signs."},
       }) {
    RecordingInstaller installer;
    auto result = install_verified_update(package, signer.sign(package, true, c.comment), settings, installer,
                                          c.offered, "26.163.0");
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(installer.installed.size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      EXPECT_TRUE(installer.installed.empty()) << c.name;
    }
  }
}

TEST(UpdateInstall, ProductKeyIsAMinisignKeyFileOf152Characters) {
  const auto& pubkey = product_settings().update_public_key;
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_TRUE(parse_minisign_public_key(pubkey).has_value());
  EXPECT_FALSE(parse_minisign_public_key("").has_value());
  EXPECT_FALSE(parse_minisign_public_key(to_base64("untrusted comment: x\nRWQ=\n")).has_value());
}

}  // namespace
}  // namespace quorval::config
