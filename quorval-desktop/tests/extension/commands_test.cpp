#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "chrome_extension/browser_launcher.h"
#include "chrome_extension/extension_settings.h"
#include "chrome_extension/extension_status.h"
#include "extension_app.h"
#include "extension_fixture.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;
using chrome_extension::ChromeBrowser;
using chrome_extension::DiscoveryResult;
using Strings = std::vector<std::string>;

// The browser's profiles on real files, scanned through the commands.
class ExtensionCommands : public ::testing::Test {
 protected:
  ExtensionCommands() {
    fs::create_directories(bin_.path());
    h_.set_env("PATH", "relative/bin:" + bin_.path().string() + ":/nonexistent");
  }
  std::unique_ptr<ExtensionApp> start_app() {
    auto env = h_.env();
    auto inventory = h_.inventory();
    return std::make_unique<ExtensionApp>(
        [env, inventory] { return chrome_extension::discover_extensions_with(env, inventory); }, env);
  }
  fs::path install_browser(const fs::path& folder, const std::string& name) {
    auto p = folder / name;
    write_file(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  ChromeHome h_;
  TempDir bin_{"qv-bin"};
};

TEST_F(ExtensionCommands, StatusOfOneTrustedCopyStartsTheBridgeAndReportsReady) {
  h_.add_trusted("Default", kIdA);
  auto app = start_app();
  auto a = app->call("chrome_extension_status");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, json_text(R"({"available":false,"candidate_count":1,"configured":true,"connected":false,
    "detected":true,"discovery_state":"ready","message":"Quorval was detected in Chrome. Waiting for its automatic connection; enable Plavex in extension settings if needed."})"));
  EXPECT_EQ(app->bridge().take_calls(), Strings{std::string("start ") + kIdA});
}

TEST_F(ExtensionCommands, StatusWithoutAnyBrowserFolderTearsDownAndReportsNotFound) {
  auto app = start_app();
  app->bridge().serve(kIdA, false);
  auto a = app->call("chrome_extension_status");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, json_text(R"({"available":false,"candidate_count":0,"configured":false,"connected":false,
    "detected":false,"discovery_state":"not_found","message":"Install the Quorval extension in Chrome. Plavex will detect it automatically."})"));
  EXPECT_EQ(app->bridge().take_calls(), Strings{"stop"});
}

TEST_F(ExtensionCommands, IncompatibleIsToldBeforeDisabled) {
  h_.add_trusted("Default", kIdA);
  write_file(h_.profile("Default") / "Extensions" / kIdA / "1.4.0_0" / "assets" / "worker.js", "changed");
  h_.install("Profile 1", kIdB);
  h_.set_settings("Profile 1", kIdB, std::string(R"({"path":")") + kIdB + R"(/1.4.0_0","state":0})");
  auto app = start_app();
  auto a = app->call("chrome_extension_status");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = core::parse_json(a.json).value();
  EXPECT_EQ(v.find("discovery_state")->as_string(), "incompatible");
  EXPECT_EQ(v.find("message")->as_string(),
            "A Quorval extension was found, but its package does not match this desktop build. Install the "
            "matching "
            "extension package.");
  EXPECT_TRUE(v.find("detected")->as_bool());
}

TEST_F(ExtensionCommands, SetupRescansEveryTimeAndStatusReusesARecentScan) {
  h_.add_trusted("Default", kIdA);
  auto app = start_app();
  ASSERT_TRUE(app->call("chrome_extension_status").ok);
  ASSERT_TRUE(app->call("chrome_extension_status").ok);
  EXPECT_EQ(app->scans(), 1);
  app->clock().advance(1s);
  ASSERT_TRUE(app->call("chrome_extension_setup").ok);
  ASSERT_TRUE(app->call("chrome_extension_setup").ok);
  EXPECT_EQ(app->scans(), 3);
}

TEST_F(ExtensionCommands, BothStatusCommandsAnswerProfileUnavailableWithoutAHome) {
  h_.set_env("HOME", std::nullopt);
  auto app = start_app();
  for (const char* command : {"chrome_extension_status", "chrome_extension_setup"}) {
    auto a = app->call(command);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(answer_text(a), "Profile unavailable") << command;
  }
}

TEST(ExtensionStatusTable, TheFirstRowThatHoldsDecides) {
  using chrome_extension::ExtensionCandidate;
  ExtensionCandidate c{kIdA, "Default", "o.html", ChromeBrowser::chrome};
  struct Case {
    DiscoveryResult result;
    bool connected, configured;
    const char* state;
    bool detected;
  };
  for (const auto& k : std::vector<Case>{{{{c, c}, 0, 0}, true, true, "connected", true},
                                         {{{c, c}, 0, 0}, false, true, "ambiguous", true},
                                         {{{c}, 1, 1}, false, true, "ready", true},
                                         {{{c}, 0, 0}, false, false, "not_found", true},
                                         {{{}, 1, 1}, false, false, "incompatible", true},
                                         {{{}, 1, 0}, false, false, "disabled", true},
                                         {{{}, 0, 0}, false, false, "not_found", false}}) {
    auto s = chrome_extension::describe_extension_status(k.result, k.connected, k.configured);
    EXPECT_EQ(s.discovery_state, k.state);
    EXPECT_EQ(s.detected, k.detected) << k.state;
    EXPECT_EQ(s.available, s.connected);
    EXPECT_EQ(s.candidate_count, k.result.candidates.size());
  }
}

TEST_F(ExtensionCommands, OpenSettingsStartsTheBrowserOfTheProfileOnTheOptionsPage) {
  h_.add_trusted("Profile 1", kIdA);
  auto exe = install_browser(bin_.path(), "google-chrome");
  auto app = start_app();
  auto a = app->call("chrome_extension_open_settings");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  auto launches = app->launcher().launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, exe.string());
  EXPECT_EQ(launches[0].args,
            (Strings{"--profile-directory=Profile 1",
                     std::string("chrome-extension://") + kIdA + "/src/options/index.html"}));

  auto b = app->call("chrome_extension_open_settings",
                     R"({"origins":["https://ehr.example.org","http://127.0.0.1:8080"]})");
  ASSERT_TRUE(b.ok) << b.json;
  EXPECT_EQ(app->launcher().launches().at(1).args.at(1),
            std::string("chrome-extension://") + kIdA +
                "/src/options/index.html?add=https%3A%2F%2Fehr.example.org%2Chttp%3A%2F%2F127.0.0.1%3A8080");
}

TEST_F(ExtensionCommands, OpenSettingsRefusesABadScopeBeforeAnyScan) {
  h_.add_trusted("Default", kIdA);
  install_browser(bin_.path(), "google-chrome");
  auto app = start_app();
  std::string thirteen = "[";
  for (int i = 0; i < 13; ++i)
    thirteen += (i ? ",\"https://a" : "\"https://a") + std::to_string(i) + ".example\"";
  thirteen += "]";
  for (const std::string& origins :
       {std::string("[]"), thirteen, std::string(R"(["https://ehr.example.org/chart"])"),
        std::string(R"(["https://ehr.example.org/"])"), std::string(R"(["https://user@ehr.example.org"])")}) {
    auto a = app->call("chrome_extension_open_settings", R"({"origins":)" + origins + "}");
    EXPECT_FALSE(a.ok) << origins;
    EXPECT_EQ(answer_text(a), "Invalid website scope") << origins;
  }
  EXPECT_EQ(app->scans(), 0);
  EXPECT_TRUE(app->launcher().launches().empty());
}

TEST_F(ExtensionCommands, OpenSettingsNeedsExactlyOneCopyAndAnInstalledBrowser) {
  h_.add_trusted("Default", kIdA);
  h_.add_trusted("Profile 1", kIdA);
  install_browser(bin_.path(), "google-chrome");
  {
    auto app = start_app();
    auto a = app->call("chrome_extension_open_settings");
    EXPECT_EQ(answer_text(a),
              "Choose one enabled Quorval extension in Chrome before opening connection settings.");
    EXPECT_TRUE(app->launcher().launches().empty());
  }
  fs::remove_all(h_.profile("Profile 1"));
  fs::remove(bin_.path() / "google-chrome");
  // A folder or a file that cannot be run is not the browser.
  fs::create_directories(bin_.path() / "google-chrome");
  write_file(bin_.path() / "google-chrome-stable", "#!/bin/sh\n");
  auto app = start_app();
  auto a = app->call("chrome_extension_open_settings");
  EXPECT_EQ(answer_text(a), "Chrome installation was not found");
  app->launcher().fail(true);
  ::chmod((bin_.path() / "google-chrome-stable").c_str(), 0755);
  auto b = app->call("chrome_extension_open_settings");
  EXPECT_EQ(answer_text(b), "Cannot open Chrome extension settings");
}

TEST_F(ExtensionCommands, ACopyInChromiumOpensInChromium) {
  h_.add_trusted("Default", kIdA, ChromeBrowser::chromium);
  install_browser(bin_.path(), "google-chrome");
  auto chromium = install_browser(bin_.path(), "chromium");
  auto app = start_app();
  ASSERT_TRUE(app->call("chrome_extension_open_settings").ok);
  EXPECT_EQ(app->launcher().launches().at(0).program, chromium.string());
}

TEST(BrowserSearch, TheFirstFolderOfPathHoldingTheBrowserWins) {
  TempDir user, system;
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return user.path().string() + ":" + system.path().string();
    return std::nullopt;
  };
  for (auto* d : {&user, &system}) {
    write_file(d->path() / "google-chrome", "#!/bin/sh\n");
    ::chmod((d->path() / "google-chrome").c_str(), 0755);
  }
  EXPECT_EQ(chrome_extension::find_chrome_exe(ChromeBrowser::chrome, env), user.path() / "google-chrome");
  EXPECT_FALSE(chrome_extension::find_chrome_exe(ChromeBrowser::chromium, env));
  EXPECT_FALSE(chrome_extension::find_chrome_exe(
      ChromeBrowser::chrome, [](std::string_view) { return std::optional<std::string>(); }));
}

TEST(DetachedLauncher, StartsTheProgramWithItsArgumentsAsGivenAndDoesNotWait) {
  TempDir d;
  const auto out = d.path() / "args.txt";
  const auto release = d.path() / "release";
  const auto finished = d.path() / "finished";
  const auto program = d.path() / "browser";
  // The program is the script itself: no shell of ours parses the arguments. It stays until the
  // test lets it go, so a launcher that waited for it would find it finished.
  write_file(program,
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\nmv \"$0.tmp\" '" +
                 out.string() + "'\ni=0\nwhile [ ! -e '" + release.string() +
                 "' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\ntouch '" + finished.string() +
                 "'\n");
  ::chmod(program.c_str(), 0755);
  chrome_extension::DetachedBrowserLauncher launcher;
  auto r =
      launcher.launch(program, {"--profile-directory=Profile 1", "chrome-extension://x/o.html?a=$(id)&b"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(finished));
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }, 10s));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "--profile-directory=Profile 1\nchrome-extension://x/o.html?a=$(id)&b\n");
  write_file(release, "");
  EXPECT_TRUE(eventually([&] { return fs::exists(finished); }, 30s));

  EXPECT_FALSE(launcher.launch(d.path() / "no-such-browser", {}));
}

TEST(SettingsUrl, OriginsAreJoinedAndFormEncodedAfterAnExistingQuery) {
  auto r = chrome_extension::extension_settings_url("chrome-extension://abc/o.html?tab=sites",
                                                    {"https://a.example", "https://b.example:8443"});
  ASSERT_TRUE(r);
  EXPECT_EQ(
      *r,
      "chrome-extension://abc/o.html?tab=sites&add=https%3A%2F%2Fa.example%2Chttps%3A%2F%2Fb.example%3A8443");
  auto bad = chrome_extension::extension_settings_url("not a url", {"https://a.example"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid extension settings page");
}

}  // namespace
}  // namespace quorval::testing
