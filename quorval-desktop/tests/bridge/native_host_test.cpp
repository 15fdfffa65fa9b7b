// The host program's search, the bridge folder, the bridge files, the Linux registration, and the
// rules of the bridge's messages.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "../../../quorval-protocol/tests/lone_surrogate_cases.hpp"
#include "bridge_fixture.h"
#include "chrome_extension/bridge_frames.h"
#include "core/logging_capture.h"
#include "support/file_mode.h"

namespace quorval::chrome_extension::test {
namespace {

namespace fs = std::filesystem;

using quorval::testing::mode_of;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A program file as an install leaves it, whatever the umask.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  fs::permissions(p.parent_path(), fs::perms(0755));
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, fs::perms(0755));
}

TEST(NativeHostSearch, BesideTheProgramWinsThenTheResourceFolderAndFoldersDoNotCount) {
  testing::TempDir dir("qv-host-search");
  const fs::path app = dir.path() / "app";
  const fs::path res = dir.path() / "res";
  FakeHostPlatform platform(dir.path());
  platform.set_program(app / "quorval-desktop");
  platform.set_resources(res);

  auto missing = find_native_host_exe(platform);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Native Chrome host is missing from this desktop build. Build the Chrome bridge helper first.");

  fs::create_directories(app / "quorval-chrome-host");  // a folder of that name
  touch(res / "quorval-chrome-host");
  EXPECT_EQ(find_native_host_exe(platform).value(), res / "quorval-chrome-host");

  fs::remove(app / "quorval-chrome-host");
  touch(app / "real-host");
  fs::create_symlink(app / "real-host", app / "quorval-chrome-host");  // links are followed
  EXPECT_EQ(find_native_host_exe(platform).value(), app / "quorval-chrome-host");
}

// Chrome runs the registered host as this user: a host another user could change or swap is refused
// with its sentence, not passed over for the next place.
TEST(NativeHostSearch, AHostAnotherUserCouldChangeIsRefusedWithItsSentence) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path& folder, const fs::path& host)> spoil;
  };
  const std::vector<Case> cases = {
      {"owned by another user", true,
       [](const fs::path&, const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }},
      {"writable by others", false, [](const fs::path&, const fs::path& p) { fs::permissions(p, fs::perms(0757)); }},
      {"in a folder its group may write", false,
       [](const fs::path& f, const fs::path&) { fs::permissions(f, fs::perms(0775)); }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    testing::TempDir dir("qv-host-trust");
    const fs::path app = dir.path() / "app";
    FakeHostPlatform platform(dir.path());
    platform.set_program(app / "quorval-desktop");
    platform.set_resources(dir.path() / "res");
    touch(app / "quorval-chrome-host");
    touch(dir.path() / "res" / "quorval-chrome-host");
    fs::permissions(app, fs::perms(0755));
    ASSERT_EQ(find_native_host_exe(platform).value(), app / "quorval-chrome-host") << c.name;
    c.spoil(app, app / "quorval-chrome-host");
    auto refused = find_native_host_exe(platform);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_TRUE(refused.error().starts_with("The Chrome bridge helper cannot be trusted: ")) << refused.error();
  }
}

TEST(BridgeFolder, FollowsTheHostsRule) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/Quorval/PlavexBridge"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Quorval/PlavexBridge"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/Quorval/PlavexBridge"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/Quorval/PlavexBridge"},
      {{{"XDG_DATA_HOME", "relative"}}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = bridge_directory(env_of(c.env));
    if (c.folder) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), *c.folder);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Profile unavailable");
    }
  }
}

TEST(BridgeFile, IsWrittenCompactForTheUserAloneOverAnOlderFile) {
  testing::TempDir dir("qv-bridge-file");
  const fs::path folder = dir.path() / "a" / "b";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  const fs::path file = folder / "connection.json";
  { std::ofstream(file) << "an older and much longer content than the new one"; }
  fs::permissions(file, fs::perms::all);

  ASSERT_TRUE(write_bridge_file(file, parse(R"({"b":[1, 2],"a":"x"})")));
  EXPECT_EQ(read_file(file), R"({"a":"x","b":[1,2]})");
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(mode_of(folder), 0700);

  EXPECT_EQ(write_bridge_file("connection.json", parse("{}")).error(), "Invalid connection path");
  touch(dir.path() / "plain");
  EXPECT_EQ(write_bridge_file(dir.path() / "plain" / "x.json", parse("{}")).error(),
            "Cannot create bridge configuration");
  fs::create_directories(folder / "taken.json");
  EXPECT_EQ(write_bridge_file(folder / "taken.json", parse("{}")).error(),
            "Cannot save bridge configuration");
}

// A browser the user never ran gets no folder; the hosts folder of one that exists gets the user's
// usual mode, as the browser itself would make it.
TEST(LinuxRegistration, WritesOnlyForBrowsersWhoseFolderExistsWithTheUsersMode) {
  testing::TempDir dir("qv-bridge-reg");
  LinuxNativeHostPlatform platform(std::nullopt, env_of({{"XDG_CONFIG_HOME", dir.path().string()}}));
  const auto manifest = native_host_manifest("/opt/q/quorval-chrome-host", kExtensionId);
  EXPECT_EQ(native_host_registration_error(platform.register_native_host(manifest)).value(), 1);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  fs::create_directory(dir.path() / "chromium");
  const mode_t previous = ::umask(027);
  auto outcome = platform.register_native_host(manifest);
  ::umask(previous);
  EXPECT_EQ(native_host_registration_error(outcome).value(), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "google-chrome"));
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "chromium" / "NativeMessagingHosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(
      fs::is_regular_file(dir.path() / "chromium" / "NativeMessagingHosts" / "ai.quorval.plavex.json"));
}

TEST(LinuxRegistration, WritesTheManifestForChromeAndChromium) {
  testing::TempDir dir("qv-bridge-reg");
  LinuxNativeHostPlatform platform(std::nullopt, env_of({{"HOME", dir.path().string()}}));
  const auto manifest = native_host_manifest("/opt/q/quorval-chrome-host", kExtensionId);
  for (const char* browser : {"google-chrome", "chromium"})
    fs::create_directories(dir.path() / ".config" / browser);
  auto outcome = platform.register_native_host(manifest);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 0);
  const std::string expected =
      R"({"allowed_origins":["chrome-extension://)" + kExtensionId +
      R"(/"],"description":"Quorval Plavex Chrome bridge","name":"ai.quorval.plavex",)"
      R"("path":"/opt/q/quorval-chrome-host","type":"stdio"})";
  for (const char* browser : {"google-chrome", "chromium"}) {
    const auto path = dir.path() / ".config" / browser / "NativeMessagingHosts" / "ai.quorval.plavex.json";
    EXPECT_EQ(read_file(path), expected) << path;
  }

  LinuxNativeHostPlatform xdg(
      std::nullopt, env_of({{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", (dir.path() / "cfg").string()}}));
  EXPECT_EQ(xdg.registration_paths().front(),
            dir.path() / "cfg" / "google-chrome" / "NativeMessagingHosts" / "ai.quorval.plavex.json");

  // One browser's folder that cannot be written is skipped with a line; the other still registers.
  {
    core::LogCapture log("quorval_desktop_lib::chrome_extension");
    const auto chrome_hosts = dir.path() / ".config" / "google-chrome" / "NativeMessagingHosts";
    fs::remove_all(chrome_hosts);
    touch(chrome_hosts);  // a file where the folder should be
    auto partly = platform.register_native_host(manifest);
    ASSERT_TRUE(partly);
    EXPECT_EQ(*partly, 0);
    EXPECT_EQ(read_file(dir.path() / ".config" / "chromium" / "NativeMessagingHosts" / "ai.quorval.plavex.json"),
              expected);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message,
              "Chrome native host not registered in " + chrome_hosts.string() + ": the folder cannot be written");
  }

  // A folder that cannot be made, with no other, is a failed registration; no folder at all is one
  // that cannot run.
  touch(dir.path() / "file");
  LinuxNativeHostPlatform blocked(std::nullopt,
                                  env_of({{"XDG_CONFIG_HOME", (dir.path() / "file").string()}}));
  EXPECT_EQ(native_host_registration_error(blocked.register_native_host(manifest)).value(), 1);
  LinuxNativeHostPlatform nowhere(std::nullopt, env_of({}));
  EXPECT_EQ(native_host_registration_error(nowhere.register_native_host(manifest)).error(),
            "Cannot register Chrome native host");
}

TEST(ReviewedProfile, NeedsTheProfilesCapabilityAndAuthorizedFrames) {
  struct Case {
    const char* capabilities;
    std::optional<std::string> profile;
    bool supported;
  };
  const std::vector<Case> cases = {
      {R"(["reviewed_documents","authorized_frames"])", "reviewed_documents", true},
      {R"(["reviewed_documents","authorized_frames"])", "general", false},
      {R"(["authorized_frames",3,"reviewed_native_forms"])", "general", true},
      {R"(["authorized_frames","reviewed_native_forms"])", std::nullopt, true},
      {R"(["reviewed_native_forms"])", "general", false},
      {R"({"reviewed_native_forms":true,"authorized_frames":true})", "general", false},
      {"null", "general", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supports_reviewed_profile(parse(c.capabilities), c.profile), c.supported) << c.capabilities;
  }
}

TEST(RelayConnectionLock, HeldLockIsReportedBusy) {
  ChromeExtensionState state;
  auto held = state.relay_connection.try_lock();
  ASSERT_TRUE(held);
  auto busy = connection_in_progress_error(state.relay_connection.try_lock());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "Chrome connection is already in progress");
  EXPECT_EQ(busy.error().kind, 1);
  held.reset();
  EXPECT_TRUE(connection_in_progress_error(state.relay_connection.try_lock()));
}

TEST(BridgePayload, AcceptsExactlyOneJsonValue) {
  struct Case {
    std::string payload;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {"1 ", true},
      {"\"s\"\n", true},
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
      {"{} {}", false},
      {"{\"a\":1", false},
      {"\"\xc3\x28\"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = parse_extension_payload(c.payload);
    EXPECT_EQ(got.has_value(), c.valid) << c.payload.substr(0, 20);
    if (!c.valid && !got) {
      EXPECT_EQ(got.error(), "Invalid extension message");
    }
  }
}

// The same table as the host's check: a frame the host passes is never dropped here.
TEST(BridgePayload, LoneSurrogateEscapesReadAsReplacementCharacter) {
  for (const auto& c : lone_surrogate_cases::cases()) {
    auto got = parse_extension_payload(c.body);
    ASSERT_TRUE(got) << c.body;
    const auto* s = got->find("s");
    ASSERT_TRUE(s && s->is_string()) << c.body;
    EXPECT_EQ(s->as_string(), c.s) << c.body;
  }
  EXPECT_FALSE(parse_extension_payload(R"({"s":"\ud83d\u12"})"));
}

TEST(BridgeMessageWriter, KeepsToTheFrameLimitAndSortsKeys) {
  // {"s":"..."} is 8 bytes around the string.
  auto fits = encode_extension_message(parse(R"({"s":")" + std::string(900000 - 8, 'x') + R"("})"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 4u + 900000u);
  EXPECT_EQ(fits->substr(0, 4), std::string("\xa0\xbb\x0d\x00", 4));
  auto over = encode_extension_message(parse(R"({"s":")" + std::string(900000 - 7, 'x') + R"("})"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Bridge command exceeds size limit");

  auto ready = encode_extension_message(bridge_ready_message());
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, std::string("\x2c\x00\x00\x00", 4) + R"({"protocol":1,"type":"quorval.bridge.ready"})");

  auto bad = encode_extension_message(core::JsonValue(std::string("\xff")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid bridge command");
}

}  // namespace
}  // namespace quorval::chrome_extension::test
