// Keep-awake against a stand-in logind (python3-dbusmock's template) on a private bus given as the
// system bus: the lock is taken over D-Bus, dropped on off, and dropped by the kernel when the holder
// is killed with SIGKILL; a bus or a logind that does not answer ends within the deadline.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/logging_capture.h"
#include "support/eventually.h"
#include "support/private_session.h"
#include "support/temp_dir.h"
#include "worker/keep_awake.h"

extern char** environ;

namespace quorval::worker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kLogindTemplate[] = "/usr/lib/python3/dist-packages/dbusmock/templates/logind.py";
constexpr char kHeldMarker[] = "quorval-keep-awake-held";

// A child in a process group of its own, stdout to `out` (or /dev/null), killed and reaped with this.
class Child {
 public:
  static std::optional<Child> spawn(std::vector<std::string> argv, int out = -1, int in = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0)
      posix_spawn_file_actions_adddup2(&fa, out, 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    return Child(pid);
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() { kill(); }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;  // what, who, why, mode

// A private bus named as this process's system bus, optionally with the stand-in logind on it.
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    bus_.emplace(dir_.path());
    if (!bus_->up()) {
      failure = bus_->error();
      return;
    }
    address = bus_->address();
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~PrivateSystemBus() {
    logind_.reset();
    bus_.reset();
    if (saved_)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Starts the stand-in logind and waits until it answers.
  bool start_logind() {
    if (::access(kPython, X_OK) != 0 || !fs::exists(kLogindTemplate)) {
      failure = "python3-dbusmock is not installed";
      return false;
    }
    logind_ = Child::spawn({kPython, "-m", "dbusmock", "--template", "logind"});
    if (!logind_ || !testing::eventually([&] { return inhibitors().has_value(); }, 30s, 20ms)) {
      failure = "the stand-in logind did not come up";
      return false;
    }
    return true;
  }
  pid_t logind_pid() const { return logind_ ? logind_->pid() : -1; }

  // The locks the stand-in logind holds, or nothing when it does not answer.
  std::optional<std::vector<Inhibitor>> inhibitors() const {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) {
      g_error_free(error);
      return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                  "org.freedesktop.login1.Manager", "ListInhibitors", nullptr,
                                                  G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                                  nullptr, &error);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    if (!reply) {
      g_error_free(error);
      return std::nullopt;
    }
    std::vector<Inhibitor> out;
    GVariantIter* it = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &it);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
      out.emplace_back(what, who, why, mode);
    g_variant_iter_free(it);
    g_variant_unref(reply);
    return out;
  }

  std::string failure;
  std::string address;

 private:
  testing::TempDir dir_{"qv-logind"};
  std::optional<quorval::test::PrivateSessionBus> bus_;
  std::optional<Child> logind_;
  std::optional<std::string> saved_;
};

const Inhibitor kOurLock{"sleep", "Quorval", "Device tasks are running", "block"};

bool no_locks(const PrivateSystemBus& bus) {
  auto held = bus.inhibitors();
  return held && held->empty();
}

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "GLib is not built for ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

TEST(LogindKeepAwake, TheLockIsHeldWhileOnAndGoneWhenOff) {
  SKIP_UNDER_TSAN();
  PrivateSystemBus bus;
  if (bus.failure.empty()) bus.start_logind();
  if (!bus.failure.empty()) FAIL() << bus.failure;
  core::LogCapture capture(kKeepAwakeLogTarget);
  KeepAwakeSlot slot(make_logind_inhibitor());
  slot.set_keep_awake(true);
  ASSERT_TRUE(slot.is_on());
  EXPECT_EQ(bus.inhibitors(), std::vector<Inhibitor>{kOurLock});
  slot.set_keep_awake(false);
  EXPECT_TRUE(testing::eventually([&] { return no_locks(bus); }, 10s, 5ms)) << "the lock outlived off";
  // And it is taken again on the next on.
  slot.set_keep_awake(true);
  EXPECT_EQ(bus.inhibitors(), std::vector<Inhibitor>{kOurLock});
  slot.set_keep_awake(false);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LogindKeepAwake, TheLockIsGoneAfterTheHolderIsKilled) {
  SKIP_UNDER_TSAN();
  PrivateSystemBus bus;
  if (bus.failure.empty()) bus.start_logind();
  if (!bus.failure.empty()) FAIL() << bus.failure;
  int out[2], in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  auto holder = Child::spawn({fs::read_symlink("/proc/self/exe").string(),
                              "--gtest_filter=LogindKeepAwakeHolder.*", "--gtest_also_run_disabled_tests"},
                             out[1], in[0]);
  ::close(out[1]);
  ::close(in[0]);
  ASSERT_TRUE(holder);
  // The holder says when it holds the lock.
  std::string said;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (said.find(kHeldMarker) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ASSERT_NE(said.find(kHeldMarker), std::string::npos) << said;
  EXPECT_EQ(bus.inhibitors(), std::vector<Inhibitor>{kOurLock});
  holder->kill();  // SIGKILL: no destructor, no release
  ::close(in[1]);
  EXPECT_TRUE(testing::eventually([&] { return no_locks(bus); }, 10s, 5ms)) << "the lock outlived its holder";
}

// Run by the test above, in a process of its own: takes the lock, says so, and waits to be killed.
TEST(LogindKeepAwakeHolder, DISABLED_HoldsUntilKilled) {
  KeepAwakeSlot slot(make_logind_inhibitor());
  slot.set_keep_awake(true);
  ASSERT_TRUE(slot.is_on());
  std::string line = std::string(kHeldMarker) + "\n";
  ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

TEST(LogindKeepAwake, EachFailureIsOneSentenceWithinTheDeadline) {
  SKIP_UNDER_TSAN();
  enum class Peer { no_bus, silent_bus, no_logind, stalled_logind };
  struct Case {
    Peer peer;
    std::chrono::milliseconds deadline;  // short only where nothing will answer
    std::string sentence;                // the logged line starts with it
  };
  const Case cases[] = {
      {Peer::no_bus, kLogindDeadline, "keep-awake unavailable: the system bus could not be reached: "},
      {Peer::silent_bus, 300ms, "keep-awake unavailable: the system bus did not answer within 300 ms"},
      {Peer::no_logind, kLogindDeadline, "keep-awake unavailable: the login manager refused the sleep lock: "},
      {Peer::stalled_logind, 300ms, "keep-awake unavailable: the login manager did not answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.peer));
    PrivateSystemBus bus;
    if (!bus.failure.empty()) FAIL() << bus.failure;
    testing::TempDir dir("qv-no-bus");
    int listener = -1;
    if (c.peer == Peer::no_bus) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
    } else if (c.peer == Peer::silent_bus) {
      // Takes the connection (the backlog does) and never says a word.
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      const auto path = (dir.path() / "silent").string();
      path.copy(sa.sun_path, sizeof sa.sun_path - 1);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ASSERT_EQ(::listen(listener, 4), 0);
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    } else if (c.peer == Peer::stalled_logind) {
      if (!bus.start_logind()) FAIL() << bus.failure;
      ::kill(bus.logind_pid(), SIGSTOP);  // owns the name, answers nothing
    }
    core::LogCapture capture(kKeepAwakeLogTarget);
    KeepAwakeSlot slot(make_logind_inhibitor(c.deadline));
    const auto began = std::chrono::steady_clock::now();
    slot.set_keep_awake(true);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_FALSE(slot.is_on());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.rfind(c.sentence, 0), 0u) << lines[0].message;
    EXPECT_EQ(lines[0].message.find('\n'), std::string::npos);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    if (c.peer == Peer::stalled_logind) ::kill(bus.logind_pid(), SIGCONT);
    if (listener >= 0) ::close(listener);
  }
}

}  // namespace
}  // namespace quorval::worker
