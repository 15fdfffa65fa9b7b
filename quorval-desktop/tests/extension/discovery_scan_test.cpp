#include <cctype>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "chrome_extension/extension_discovery.h"
#include "core/crypto.h"
#include "extension_fixture.h"

namespace quorval::testing {
namespace {

using chrome_extension::ChromeBrowser;
using chrome_extension::DiscoveryResult;
using chrome_extension::ExtensionCandidate;

const std::string kOptions = "src/options/index.html";

DiscoveryResult scan(const ChromeHome& h) {
  auto r = chrome_extension::discover_extensions_with(h.env(), h.inventory());
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(DiscoveryResult{});
}

TEST(ExtensionScan, FindsTheOneTrustedCopyWithItsProfileAndOptionsPage) {
  ChromeHome h;
  h.add_trusted("Default", kIdA);
  EXPECT_EQ(scan(h), (DiscoveryResult{{{kIdA, "Default", kOptions, ChromeBrowser::chrome}}, 0, 0}));
}

TEST(ExtensionScan, NoBrowserFolderGivesAnEmptyResultAndAMissingHomeAnError) {
  ChromeHome h;
  EXPECT_EQ(scan(h), DiscoveryResult{});
  h.set_env("HOME", std::nullopt);
  auto r = chrome_extension::discover_extensions_with(h.env(), h.inventory());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Profile unavailable");
  // XDG_CONFIG_HOME alone names the configuration folder.
  h.set_env("XDG_CONFIG_HOME", h.config().string());
  h.add_trusted("Default", kIdA);
  EXPECT_EQ(scan(h).candidates.size(), 1u);
}

TEST(ExtensionScan, AnInventoryThatIsNotJsonEndsTheScan) {
  ChromeHome h;
  h.add_trusted("Default", kIdA);
  auto r = chrome_extension::discover_extensions_with(h.env(), "{\"protocol\":1,");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The desktop extension trust inventory is invalid");
}

TEST(ExtensionScan, ACopyThatFailsTheTrustCheckCountsAsIncompatible) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& outside)> tamper;
  };
  const std::vector<Case> cases = {
      {"extra manifest key",
       [](const fs::path& f, const fs::path&) {
         auto m = core::parse_json(kReleaseManifest).value();
         m.set("host_permissions", core::JsonValue::array({"<all_urls>"}));
         write_file(f / "manifest.json", core::write_json(m).value());
       }},
      {"changed version",
       [](const fs::path& f, const fs::path&) {
         auto m = core::parse_json(kReleaseManifest).value();
         m.set("version", "1.4.1");
         write_file(f / "manifest.json", core::write_json(m).value());
       }},
      {"one byte changed",
       [](const fs::path& f, const fs::path&) { write_file(f / "assets" / "worker.js", "x"); }},
      {"listed file missing",
       [](const fs::path& f, const fs::path&) { fs::remove(f / ".vite" / "manifest.json"); }},
      {"listed path is a folder",
       [](const fs::path& f, const fs::path&) {
         fs::remove(f / "assets" / "options.js");
         fs::create_directories(f / "assets" / "options.js");
       }},
      {"listed file links out of the folder",
       [](const fs::path& f, const fs::path& outside) {
         write_file(outside / "options.js", "document.title = 'Quorval';\n");
         fs::remove(f / "assets" / "options.js");
         fs::create_symlink(outside / "options.js", f / "assets" / "options.js");
       }},
      {"listed file over 32 MiB",
       [](const fs::path& f, const fs::path&) {
         fs::resize_file(f / "assets" / "options.js", chrome_extension::kMaxExtensionFileBytes + 1);
       }},
  };
  for (const auto& c : cases) {
    ChromeHome h;
    TempDir outside;
    c.tamper(h.add_trusted("Default", kIdA), outside.path());
    EXPECT_EQ(scan(h), (DiscoveryResult{{}, 0, 1})) << c.name;
  }
}

TEST(ExtensionScan, AnInventoryNotMatchingTheRulesAcceptsNothing) {
  ChromeHome h;
  h.add_trusted("Default", kIdA);
  auto inventory = core::parse_json(h.inventory()).value();
  struct Case {
    const char* name;
    core::JsonValue inventory;
  };
  auto upper = inventory;
  for (auto& m : upper.find("files")->members()) {
    std::string s = m.value.as_string();
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    m.value = s;
  }
  auto no_files = inventory;
  no_files.set("files", core::JsonValue::object());
  auto protocol_two = inventory;
  protocol_two.set("protocol", 2);
  auto unsafe_key = inventory;
  unsafe_key.find("files")->set("../Preferences", core::sha256_hex("x"));
  for (const auto& c : std::vector<Case>{{"upper-case digests", upper},
                                         {"no files", no_files},
                                         {"protocol 2", protocol_two},
                                         {"a listed path leaving the folder", unsafe_key}}) {
    auto r = chrome_extension::discover_extensions_with(h.env(), core::write_json(c.inventory).value());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, (DiscoveryResult{{}, 0, 1})) << c.name;
  }
}

TEST(ExtensionScan, OnlyChromeExtensionIdsAreLookedAt) {
  for (std::string id :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "q", std::string(31, 'a') + "A"}) {
    ChromeHome h;
    h.add_trusted("Default", id);
    EXPECT_EQ(scan(h), DiscoveryResult{}) << id;
  }
}

TEST(ExtensionScan, TheEnabledTestReadsStateAndDisableReasons) {
  struct Case {
    const char* settings_tail;
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{R"("state":1,"disable_reasons":[])", true},
                                         {R"("state":1,"disable_reasons":0)", true},
                                         {R"("disable_reasons":null)", true},
                                         {"", true},
                                         {R"("state":0)", false},
                                         {R"("state":1.0)", false},
                                         {R"("state":"1")", false},
                                         {R"("state":1,"disable_reasons":[1])", false},
                                         {R"("disable_reasons":4)", false}}) {
    ChromeHome h;
    h.install("Default", kIdA);
    std::string settings = std::string(R"({"path":")") + kIdA + "/1.4.0_0\"";
    if (*c.settings_tail) settings += std::string(",") + c.settings_tail;
    h.set_settings("Default", kIdA, settings + "}");
    auto r = scan(h);
    EXPECT_EQ(r.candidates.size(), c.enabled ? 1u : 0u) << c.settings_tail;
    EXPECT_EQ(r.disabled, c.enabled ? 0u : 1u) << c.settings_tail;
  }
}

TEST(ExtensionScan, SecurePreferencesReplaceTheWholeEntryOfPreferences) {
  const std::string enabled = std::string(R"({"path":")") + kIdA + R"(/1.4.0_0","state":1})";
  const std::string disabled = std::string(R"({"path":")") + kIdA + R"(/1.4.0_0","state":0})";
  {
    ChromeHome h;
    h.install("Default", kIdA);
    h.set_settings("Default", kIdA, enabled, "Preferences");
    h.set_settings("Default", kIdA, disabled, "Secure Preferences");
    EXPECT_EQ(scan(h), (DiscoveryResult{{}, 1, 0}));
  }
  {
    ChromeHome h;
    h.install("Default", kIdA);
    h.set_settings("Default", kIdA, disabled, "Preferences");
    // Not merged field by field: this entry has no "state", so nothing of the first one is left.
    h.set_settings("Default", kIdA, std::string(R"({"path":")") + kIdA + R"(/1.4.0_0"})",
                   "Secure Preferences");
    EXPECT_EQ(scan(h).candidates.size(), 1u);
  }
}

TEST(ExtensionScan, APreferenceFileThatIsNotJsonContributesNothing) {
  ChromeHome h;
  h.add_trusted("Default", kIdA);
  h.install("Default", kIdB);
  // Chrome caught writing: the first file is cut short, the second still counts.
  write_file(h.profile("Default") / "Preferences", "{\"extensions\":{\"settings\":{");
  h.set_settings("Default", kIdB, std::string(R"({"path":")") + kIdB + R"(/1.4.0_0"})", "Secure Preferences");
  EXPECT_EQ(scan(h), (DiscoveryResult{{{kIdB, "Default", kOptions, ChromeBrowser::chrome}}, 0, 0}));
}

TEST(ExtensionScan, PathsAreAbsoluteOrSafeInsideTheExtensionsFolder) {
  {
    ChromeHome h;
    TempDir unpacked;
    auto folder = h.install("Default", kIdA);
    fs::rename(folder, unpacked.path() / "quorval");
    h.set_settings("Default", kIdA, R"({"path":")" + (unpacked.path() / "quorval").string() + R"("})");
    EXPECT_EQ(scan(h).candidates.size(), 1u);
  }
  for (std::string path :
       {std::string(kIdA) + "\\1.4.0_0", std::string("../Default/Extensions/") + kIdA + "/1.4.0_0",
        std::string("./") + kIdA + "/1.4.0_0"}) {
    ChromeHome h;
    h.install("Default", kIdA);
    h.set_settings("Default", kIdA, core::write_json(core::JsonValue(core::JsonValue::object())).value());
    auto settings = core::JsonValue::object();
    settings.set("path", path);
    h.set_settings("Default", kIdA, core::write_json(settings).value());
    EXPECT_EQ(scan(h), DiscoveryResult{}) << path;
  }
}

// An extension folder named by an absolute path is trusted only where no other user can change it
// after the scan: Chrome reads its files later.
TEST(ExtensionScan, AnAbsoluteFolderAnotherUserCouldChangeIsIncompatible) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"folder writable by others", [](const fs::path& f) { fs::permissions(f, fs::perms(0777)); }},
      {"parent writable by its group", [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms(0770)); }},
      {"folder of another user", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }},
  };
  for (const auto& [name, spoil] : cases) {
    if (std::string_view(name) == "folder of another user" && ::geteuid() != 0) continue;
    ChromeHome h;
    TempDir unpacked;
    const fs::path folder = unpacked.path() / "quorval";
    fs::rename(h.install("Default", kIdA), folder);
    h.set_settings("Default", kIdA, R"({"path":")" + folder.string() + R"("})");
    ASSERT_EQ(scan(h).candidates.size(), 1u) << name;
    spoil(folder);
    EXPECT_EQ(scan(h), (DiscoveryResult{{}, 0, 1})) << name;
  }
}

TEST(ExtensionScan, OtherExtensionsAndCopiesWithoutASafeOptionsPageAreNotCounted) {
  ChromeHome h;
  auto other = h.add_trusted("Default", kIdA);
  write_file(other / "manifest.json", R"({"manifest_version":3,"name":"Another extension"})");
  auto unsafe_page = h.add_trusted("Profile 1", kIdB);
  // The release itself with an unsafe page: passes every digest, yet is neither kept nor counted.
  auto m = core::parse_json(kReleaseManifest).value();
  m.find("options_ui")->set("page", "../options.html");
  write_file(unsafe_page / "manifest.json", core::write_json(m).value());
  auto inventory = core::parse_json(h.inventory()).value();
  inventory.set("manifest", m);
  auto r = chrome_extension::discover_extensions_with(h.env(), core::write_json(inventory).value());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DiscoveryResult{});
}

TEST(ExtensionScan, CopiesInSeveralProfilesAreSortedByProfileThenId) {
  ChromeHome h;
  h.add_trusted("Profile 1", kIdA);
  h.add_trusted("Default", kIdB);
  h.add_trusted("Default", kIdA);
  h.add_trusted("Default", kIdA, ChromeBrowser::chromium);
  EXPECT_EQ(scan(h).candidates,
            (std::vector<ExtensionCandidate>{{kIdA, "Default", kOptions, ChromeBrowser::chrome},
                                             {kIdA, "Default", kOptions, ChromeBrowser::chromium},
                                             {kIdB, "Default", kOptions, ChromeBrowser::chrome},
                                             {kIdA, "Profile 1", kOptions, ChromeBrowser::chrome}}));
}

TEST(ExtensionScan, OnlyTheFirst128ProfileFoldersByNameAreExamined) {
  ChromeHome h;
  for (int i = 0; i < 128; ++i) fs::create_directories(h.profile("Profile " + std::to_string(1000 + i)));
  // "Profile 2..." sorts after "Profile 1...": byte-wise, not by number.
  h.add_trusted("Profile 2", kIdA);
  h.add_trusted("Profile 3", kIdB);
  EXPECT_EQ(scan(h), DiscoveryResult{});
  fs::remove_all(h.profile("Profile 1000"));
  EXPECT_EQ(scan(h).candidates.size(), 1u);
}

TEST(ExtensionScan, AProfileFolderReachedThroughALinkIsNotExamined) {
  ChromeHome h;
  TempDir elsewhere;
  h.add_trusted("Default", kIdA);
  fs::rename(h.profile("Default"), elsewhere.path() / "Default");
  fs::create_directory_symlink(elsewhere.path() / "Default", h.profile("Default"));
  EXPECT_EQ(scan(h), DiscoveryResult{});
}

TEST(ExtensionScan, SafeRelativePaths) {
  struct Case {
    std::string path;
    bool safe;
  };
  for (const auto& c : std::vector<Case>{{"assets/app.js", true},
                                         {".vite/manifest.json", true},
                                         {"a//b/", true},
                                         {"a/./b", true},
                                         {"", false},
                                         {"../a", false},
                                         {"a/../b", false},
                                         {"a/..", false},
                                         {"./a", false},
                                         {".", false},
                                         {"/etc/passwd", false},
                                         {"C:/x", false},
                                         {"a\\b", false},
                                         {std::string("a\0b", 3), false}}) {
    EXPECT_EQ(chrome_extension::is_safe_relative_path(c.path), c.safe) << c.path;
  }
}

TEST(ExtensionScan, BoundedFilesAreRegularFilesOfAtMost32MiBHoldingOneJsonValue) {
  TempDir d;
  const auto limit = chrome_extension::kMaxExtensionFileBytes;
  write_file(d.path() / "at-limit.json", std::string(limit - 1, ' ') + "1");
  write_file(d.path() / "over-limit.json", std::string(limit, ' ') + "1");
  write_file(d.path() / "two-values.json", "1 2");
  fs::create_directories(d.path() / "folder.json");
  fs::create_symlink(d.path() / "at-limit.json", d.path() / "link.json");
  EXPECT_EQ(chrome_extension::read_bounded_file(d.path() / "at-limit.json"), core::JsonValue(1));
  EXPECT_EQ(chrome_extension::read_bounded_file(d.path() / "link.json"), core::JsonValue(1));
  for (const char* name : {"over-limit.json", "two-values.json", "folder.json", "missing.json"}) {
    EXPECT_FALSE(chrome_extension::read_bounded_file(d.path() / name)) << name;
  }
}

}  // namespace
}  // namespace quorval::testing
