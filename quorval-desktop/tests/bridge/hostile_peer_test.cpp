// Peers that attack the bridge before or after the hello: floods of unauthenticated connections that
// announce the largest frame, a listener starved of file descriptors, and a live peer that stops
// reading while commands are written to it.
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <quorval/bridge_frame.hpp>

#include "bridge_fixture.h"
#include "chrome_extension/bridge_frames.h"
#include "core/logging.h"

namespace quorval::chrome_extension::test {
namespace {

// Resident memory of this process, from the kernel's own account.
std::size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Whether the bridge has closed `peer` (end of stream or reset), waiting at most until `until`.
bool closed_by_bridge(const fx::FramedStream& peer, fx::Deadline until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - fx::Clock::now());
    pollfd p{peer.fd(), POLLIN | POLLRDHUP, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r == 0) return false;
    if (r < 0) {
      if (errno != EINTR) return false;
      continue;
    }
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    // Readable but not yet closed: whatever the bridge sent before closing is read and dropped,
    // and the wait goes on for the end of the stream behind it.
    char sink[4096];
    const auto n = ::recv(peer.fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

class HostilePeerTest : public BridgeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }
};

TEST_F(HostilePeerTest, UnauthenticatedFloodIsCappedAndLeavesMemoryAndTheRealHostAlone) {
  constexpr std::size_t kFlood = 2000;
  const auto port = published().port;
  const std::size_t before = resident_kib();
  std::vector<fx::FramedStream> flood;
  flood.reserve(kFlood);
  for (std::size_t i = 0; i < kFlood; ++i) {
    auto peer = connect_to(port);
    ASSERT_TRUE(peer.is_open()) << i;
    // The largest hello a frame may announce, and the start of its body; the rest never comes.
    ASSERT_TRUE(peer.write_header(bridge_frame::kMaxLength));
    ASSERT_TRUE(peer.write_raw(std::string(1000, '{')));
    flood.push_back(std::move(peer));
  }
  // All but the few the bridge waits on are closed at once; those few within the hello deadline.
  std::size_t closed = 0;
  for (auto& peer : flood) closed += closed_by_bridge(peer, fx::deadline_in(kWait)) ? 1 : 0;
  const std::size_t during = resident_kib();
  EXPECT_EQ(closed, kFlood);
  flood.clear();
  const std::size_t after = resident_kib();
  std::cout << "resident memory around " << kFlood << " unauthenticated connections: before " << before / 1024
            << " MiB, during " << during / 1024 << " MiB, after " << after / 1024 << " MiB\n";
  // One 900 KB buffer per connection was 1.8 GB; a few small hello buffers are nothing.
  EXPECT_LT(during, before + 64 * 1024);
  EXPECT_LT(after, before + 64 * 1024);

  auto live = connect_live();
  EXPECT_TRUE(wait_until([&] { return connected(); }));
}

TEST_F(HostilePeerTest, AcceptFailingForWantOfDescriptorsIsLoggedOnceAndTheListenerGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own to check memory on each virtual call; with
  // none left it reports every such call as a bad object, so the starved window cannot run under it.
  GTEST_SKIP() << "needs a process whose every descriptor is taken, which the sanitizer runtime cannot bear";
#endif
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto log = core::logger("quorval_desktop_lib::chrome_extension::bridge");
  log->sinks().push_back(ring);
  const auto port = published().port;

  // Sockets made while descriptors are still to be had, connected once none are left: the bridge's
  // accepts then fail with EMFILE while the connections wait in the backlog.
  constexpr int kBurst = 20;
  std::vector<fx::FramedStream> burst;
  for (int i = 0; i < kBurst; ++i) burst.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (auto& s : burst) highest = std::max(highest, s.fd());
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& s : burst) ASSERT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const bool told = wait_until([&] {
    for (const auto& line : ring->last_formatted())
      if (line.find("bridge accept failed") != std::string::npos) return true;
    return false;
  });
  // Long enough for many back-offs, all while the burst still waits.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(told);
  std::size_t lines = 0;
  for (const auto& line : ring->last_formatted())
    lines += line.find("bridge accept failed") != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 1u);
  log->sinks().pop_back();

  // The burst is taken in (and closed for its silence), and the real host still gets in.
  burst.clear();
  EXPECT_TRUE(run(is_bridge_configured(state_)));
  auto live = connect_live();
  EXPECT_TRUE(wait_until([&] { return connected(); }));
}

TEST_F(HostilePeerTest, PeerThatStopsReadingCannotHoldTheTeardown) {
  auto peer = connect_live();
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  // Far more than the loopback buffers hold: the bridge's write blocks on a peer that never reads.
  std::vector<core::TaskHandle<ExtensionReply>> replies;
  for (int i = 0; i < 12; ++i) {
    auto params = core::JsonValue::object();
    params.set("blob", std::string(bridge_frame::kMaxLength - 200, 'x'));
    replies.push_back(send(extension_command("page.fill", std::move(params)), std::chrono::hours(1)));
  }
  // The peer's receive queue filling up shows the writes under way.
  ASSERT_TRUE(wait_until([&] {
    int queued = 0;
    return ::ioctl(peer.fd(), FIONREAD, &queued) == 0 && queued >= 64 * 1024;
  }));
  // Every command has reached the connection (queued, or waiting for room) before the teardown: a
  // task stays on the runtime thread it was handed to, so one task run after them on each thread
  // comes after their first step.
  for (std::size_t i = 0; i < core::Runtime::Options{}.worker_threads; ++i)
    run([]() -> boost::asio::awaitable<void> { co_return; }());
  tear_down();
  // The blocked write gave way to the stop: every command is told, and the peer sees the end.
  for (auto& reply : replies) {
    auto got = result_of(reply);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error() == kDisconnectedUncertain || got.error() == kExtensionDisconnected)
        << got.error();
  }
  EXPECT_TRUE(peer.read_to_end(fx::deadline_in(kWait)));
}

// Another local user holding connections open cannot take the slots of the hello wait: each of its
// connections is closed at once, and the rightful client gets through every time.
TEST_F(HostilePeerTest, AnotherUsersHeldConnectionsTakeNoHelloSlot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the connections as a second user (setpriv)";
  constexpr int kHeld = 80;
  constexpr int kTries = 30;
  const auto p = published();
  auto squatter = fx::Squatter::start(QUORVAL_BIN_DIR "/local-squatter",
                                      {"hold", "127.0.0.1", std::to_string(p.port), std::to_string(kHeld)},
                                      fx::deadline_in(kWait));
  ASSERT_TRUE(squatter);
  ASSERT_EQ(squatter->first_line(), "held " + std::to_string(kHeld));
  int through = 0;
  for (int i = 0; i < kTries; ++i) {
    auto peer = connect_to(p.port);
    ASSERT_TRUE(peer.write_frame(hello_for(p.extension_id, p.token)));
    auto ready = peer.read_frame(fx::deadline_in(kWait));
    if (ready && *ready == fx::kBridgeReady) ++through;
    peer.close();
    ASSERT_TRUE(wait_until([&] { return !connected(); }));
  }
  const std::string rest = squatter->finish(fx::deadline_in(kWait));
  std::cout << "rightful client through " << through << " of " << kTries << " with " << kHeld
            << " connections of another user held; the bridge closed: " << rest;
  EXPECT_EQ(through, kTries);
  EXPECT_EQ(rest, "closed " + std::to_string(kHeld) + "\n");
}

}  // namespace
}  // namespace quorval::chrome_extension::test
