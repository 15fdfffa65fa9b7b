// Starting, restarting and tearing down the bridge, and the files it publishes.
#include <sys/stat.h>

#include "bridge_fixture.h"
#include "support/file_mode.h"

namespace quorval::chrome_extension::test {
namespace {

using quorval::testing::mode_of;

using BridgeStartTest = BridgeTest;

TEST_F(BridgeStartTest, StartPublishesTheListenerAndTheManifest) {
  ASSERT_TRUE(start());
  const std::string text = read_file(connection_path());
  auto p = published();
  EXPECT_NE(p.port, 0);
  ASSERT_EQ(p.token.size(), 64u);
  for (char c : p.token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(text, R"({"address":"127.0.0.1:)" + std::to_string(p.port) + R"(","extension_id":")" +
                      kExtensionId + R"(","protocol":1,"token":")" + p.token + R"("})");
  // The token is the user's alone.
  EXPECT_EQ(mode_of(connection_path()), 0600);
  EXPECT_EQ(mode_of(platform_->bridge_folder()), 0700);

  const auto host = std::filesystem::path(QUORVAL_BIN_DIR) / "quorval-chrome-host";
  EXPECT_EQ(read_file(platform_->bridge_folder() / "ai.quorval.plavex.json"),
            R"({"allowed_origins":["chrome-extension://)" + kExtensionId +
                R"(/"],"description":"Quorval Plavex Chrome bridge","name":"ai.quorval.plavex","path":")" +
                host.string() + R"(","type":"stdio"})");
  EXPECT_EQ(platform_->registrations(), 1u);
  EXPECT_TRUE(run(is_bridge_configured(state_)));
  EXPECT_FALSE(connected());
}

TEST_F(BridgeStartTest, SecondStartForTheSameIdChangesNothing) {
  ASSERT_TRUE(start());
  const std::string before = read_file(connection_path());
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  ASSERT_TRUE(start());
  EXPECT_EQ(read_file(connection_path()), before);
  EXPECT_EQ(platform_->registrations(), 1u);
  EXPECT_TRUE(connected());
}

TEST_F(BridgeStartTest, StartForAnotherIdReplacesTheBridgeAndEndsItsConnection) {
  ASSERT_TRUE(start());
  auto old = published();
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  auto pending = send(extension_command("page.read"));
  ASSERT_TRUE(peer.read_frame(fx::deadline_in(kWait)));

  ASSERT_TRUE(start(kOtherExtensionId));
  auto now = published();
  EXPECT_EQ(now.extension_id, kOtherExtensionId);
  EXPECT_NE(now.port, old.port);
  EXPECT_NE(now.token, old.token);
  EXPECT_TRUE(peer.expect_end(fx::deadline_in(kWait)));
  auto got = result_of(pending);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Extension disconnected. Any in-flight write has an uncertain outcome.");
  // The old listener is gone.
  EXPECT_TRUE(wait_until([&] { return !connect_to(old.port).is_open(); }));

  auto fresh = connect_to(now.port);
  ASSERT_TRUE(fresh.write_frame(hello_for(kOtherExtensionId, now.token)));
  auto ready = fresh.read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, fx::kBridgeReady);
}

// On time that moves only when the test moves it: a connection's hello deadline is pending exactly
// while the bridge has taken that connection and waits for its hello.
class BridgeRestartTest : public BridgeTest {
 protected:
  BridgeRestartTest() : BridgeTest(std::make_shared<core::ManualClock>()) {}
  core::ManualClock& manual() { return static_cast<core::ManualClock&>(*clock_); }
};

TEST_F(BridgeRestartTest, HelloAdmittedAfterARestartWithAnOldTokenIsClosed) {
  ASSERT_TRUE(start());
  auto old = published();
  // Accepted by the old listener, but the hello reaches admission only after the restart.
  auto peer = connect_to(old.port);
  ASSERT_TRUE(peer.is_open());
  ASSERT_TRUE(manual().wait_for_deadline(manual().now() + kHelloTimeout, kWait));
  ASSERT_TRUE(start(kOtherExtensionId));
  ASSERT_TRUE(peer.write_frame(hello_for(kExtensionId, old.token)));
  // The hello deadline never passes here, so the end can come only from the admission.
  EXPECT_TRUE(peer.expect_end(fx::deadline_in(kWait)));
  EXPECT_FALSE(connected());
}

TEST_F(BridgeStartTest, FailedRegistrationLeavesThePreviousBridgeServing) {
  ASSERT_TRUE(start());
  const std::string before = read_file(connection_path());
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));

  platform_->set_registration(1);
  auto failed = start(kOtherExtensionId);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Chrome native-host registration failed");
  platform_->set_registration(std::unexpected(RegistrationStartFailure{"gone"}));
  failed = start(kOtherExtensionId);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot register Chrome native host");

  // The manifest was rewritten for the new id; the connection file and the live connection were not.
  EXPECT_NE(read_file(platform_->bridge_folder() / "ai.quorval.plavex.json").find(kOtherExtensionId),
            std::string::npos);
  EXPECT_EQ(read_file(connection_path()), before);
  auto reply = send(parse(R"({"id":"k","method":"m","params":{}})"));
  ASSERT_TRUE(peer.read_frame(fx::deadline_in(kWait)));
  ASSERT_TRUE(peer.write_frame(R"({"id":"k","result":true})"));
  EXPECT_TRUE(result_of(reply));
}

TEST_F(BridgeStartTest, StartRefusesWithoutHostOrProfile) {
  platform_->set_program(std::nullopt);
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Application location unavailable");

  platform_->set_program(home_.path() / "elsewhere" / "quorval-desktop");
  r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Native Chrome host is missing from this desktop build. Build the Chrome bridge helper first.");

  platform_->set_program(std::filesystem::path(QUORVAL_BIN_DIR) / "quorval-desktop");
  platform_->unset_profile();
  r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Profile unavailable");
  EXPECT_FALSE(run(is_bridge_configured(state_)));
  EXPECT_EQ(platform_->registrations(), 0u);
}

TEST_F(BridgeStartTest, StartAfterTheAcceptLoopEndedBuildsANewBridge) {
  ASSERT_TRUE(start());
  auto old = published();
  // The accept loop ends as an accept error would end it.
  run([](ChromeExtensionState& s) -> boost::asio::awaitable<void> {
    auto slot = co_await s.accept_task.lock();
    slot->abort();
  }(state_));
  ASSERT_TRUE(wait_until([&] { return !run(is_bridge_configured(state_)); }));
  ASSERT_TRUE(start());
  auto now = published();
  EXPECT_NE(now.token, old.token);
  EXPECT_NE(now.port, old.port);
  EXPECT_TRUE(run(is_bridge_configured(state_)));
}

TEST_F(BridgeStartTest, TearDownEndsTheConnectionAndDeletesTheConnectionFile) {
  ASSERT_TRUE(start());
  auto p = published();
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  tear_down();
  EXPECT_TRUE(peer.expect_end(fx::deadline_in(kWait)));
  EXPECT_FALSE(std::filesystem::exists(connection_path()));
  EXPECT_TRUE(std::filesystem::exists(platform_->bridge_folder() / "ai.quorval.plavex.json"));
  EXPECT_FALSE(run(is_bridge_configured(state_)));
  EXPECT_FALSE(connected());
  EXPECT_TRUE(wait_until([&] { return !connect_to(p.port).is_open(); }));
  auto reply = send(extension_command("page.read"));
  auto got = result_of(reply);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Chrome is connecting. Enable Plavex in the Quorval extension settings if needed.");
  // A second teardown, with the file already gone, is harmless.
  tear_down();
}

TEST_F(BridgeStartTest, FreshStateIsNeitherConfiguredNorConnected) {
  EXPECT_FALSE(run(is_bridge_configured(state_)));
  EXPECT_FALSE(connected());
}

}  // namespace
}  // namespace quorval::chrome_extension::test

namespace quorval::chrome_extension::test {
namespace {

// Links planted where the program writes its files: the link is replaced, its target untouched.
TEST(BridgeFiles, ConnectionFileAndManifestsReplaceALinkInsteadOfWritingThroughIt) {
  namespace fs = std::filesystem;
  quorval::testing::TempDir home("qv-links");
  const fs::path victim = home.path() / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  const fs::path folder = home.path() / "data" / "Quorval" / "PlavexBridge";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
  fs::create_symlink(victim, folder / "connection.json");
  ASSERT_TRUE(write_bridge_file(folder / "connection.json",
                                bridge_connection_file("127.0.0.1:9", kExtensionId, std::string(64, 't'))));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder / "connection.json")));
  EXPECT_EQ(fs::status(folder / "connection.json").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);

  const fs::path config = home.path() / "config";
  const fs::path hosts = config / "google-chrome" / "NativeMessagingHosts";
  fs::create_directories(hosts);
  fs::create_directories(config / "chromium" / "NativeMessagingHosts");
  fs::create_symlink(victim, hosts / std::string(kNativeHostManifestFileName));
  LinuxNativeHostPlatform platform(std::nullopt, [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return config.string();
    return std::nullopt;
  });
  const auto manifest = native_host_manifest("/opt/quorval/quorval-chrome-host", kExtensionId);
  auto registered = platform.register_native_host(manifest);
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, 0);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(hosts / std::string(kNativeHostManifestFileName))));

  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left beside the targets.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder))
    entries += e.path().filename() == "connection.json" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace quorval::chrome_extension::test
