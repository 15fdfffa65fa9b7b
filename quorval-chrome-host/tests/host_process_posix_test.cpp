// The real host as a child process: what only Linux can show (the data-home fallback, other local users).
#include <unistd.h>

#include <filesystem>

#include "host_process_fixture.hpp"

namespace quorval::chrome_host {
namespace {

TEST_F(HostProcessTest, ConnectionFileFoundUnderHomeWhenDataHomeIsUnset) {
  const auto data = data_home_;
  data_home_ = data_home_ / ".local" / "share";
  publish_bridge();
  data_home_ = data;
  auto env = fx::sanitizer_environment();
  env.push_back("HOME=" + data.string());
  auto host = start(kCaller + "//", env);
  auto conn = connect_host(host);
}

}  // namespace
}  // namespace quorval::chrome_host

namespace quorval::chrome_host {
namespace {

// Another local user listening on the port a stale connection file names, with the real stand-in
// extension program as the squatter: the host must not hand it the hello and its token.
TEST_F(HostProcessTest, SquatterOfAnotherUserOnTheBridgePortReceivesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as a second user (setpriv)";
  constexpr uid_t kNobody = 65534;
  char pattern[] = "/tmp/quorval-squatter-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path squatter_home = pattern;
  ASSERT_EQ(::chown(squatter_home.c_str(), kNobody, kNobody), 0);
  auto env = fx::sanitizer_environment();
  env.push_back("PATH=/usr/bin:/bin");
  fx::HostProcess::Options options{
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", QUORVAL_FAKE_EXTENSION_BIN, "bridge",
       "--data-home", squatter_home.string(), "--extension-id", kId, "--token", kToken,
       "--close-after-hello"},
      env};
  auto squatter = fx::HostProcess::start(options);
  ASSERT_TRUE(squatter);
  std::string line;
  while (line.empty() || line.back() != '\n') {
    auto byte = squatter->out().read_exact(1, fx::deadline_in(kWait));
    ASSERT_TRUE(byte) << "squatter said: " << line;
    line += *byte;
  }
  ASSERT_EQ(line.rfind("listening 127.0.0.1:", 0), 0u) << line;
  const std::string address = line.substr(10, line.size() - 11);

  // The user's own folder and file are as the program writes them; only the listener is foreign.
  write_file(fx::connection_file_json(address, kId, kToken));
  auto host = start();
  expect_stderr(host, kFailureLine);
  expect_exit(host, kFailed);

  // The squatter saw at most a connection that closed: no frame, no token.
  auto said = squatter->out().read_to_end(fx::deadline_in(kWait));
  ASSERT_TRUE(said);
  EXPECT_EQ(said->find(kToken), std::string::npos) << *said;
  EXPECT_EQ(said->find("protocol"), std::string::npos) << *said;
  (void)squatter->wait(fx::deadline_in(kWait));
  std::filesystem::remove_all(squatter_home);
}

// Another user's listener on [::] of the bridge's port takes IPv6 alone: our connection reached the
// program's 127.0.0.1 listener, so the host must connect, and the other listener hears nothing.
TEST_F(HostProcessTest, AnotherUsersIpv6OnlyListenerOnTheBridgePortDoesNotStopTheHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the other listener as a second user (setpriv)";
  const std::string port = std::to_string(bridge_->port());
  auto squatter =
      fx::Squatter::start(QUORVAL_LOCAL_SQUATTER_BIN, {"listen", "::", port}, fx::deadline_in(kWait));
  ASSERT_TRUE(squatter);
  ASSERT_EQ(squatter->first_line(), "listening " + port);
  publish_bridge();
  auto host = start();
  auto conn = connect_host(host);
  ASSERT_TRUE(conn.is_open());
  ASSERT_TRUE(host.in().write_frame(R"({"id":"r1"})"));
  EXPECT_EQ(conn.read_frame(fx::deadline_in(kWait)).value_or("<none>"), R"({"id":"r1"})");
  host.in().close();
  expect_exit(host, 0);
  EXPECT_EQ(squatter->finish(fx::deadline_in(kWait)), "");
}

}  // namespace
}  // namespace quorval::chrome_host
