#include "core/credential_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/credential_store_memory.h"
#include "core/logging_capture.h"
#include "core/process.h"

namespace quorval::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A long-running helper process of the fixture (the bus, the keyring), killed and reaped with it.
class Daemon {
 public:
  static std::optional<Daemon> start(const std::vector<std::string>& argv, const std::string& input) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      return std::nullopt;
    }
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    }
    ::close(in[1]);
    return Daemon(pid);
  }
  Daemon(Daemon&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Daemon& operator=(Daemon&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  explicit Daemon(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= p.size();) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (::access((p.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A private session bus with an unlocked gnome-keyring on it, for this test process only.
class SecretServiceEnvironment {
 public:
  static SecretServiceEnvironment& get() {
    static SecretServiceEnvironment env;
    return env;
  }
  const std::string& skip_reason() const { return skip_reason_; }
  const fs::path& home() const { return home_; }

  ~SecretServiceEnvironment() {
    keyring_.reset();
    bus_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

 private:
  SecretServiceEnvironment() {
#if defined(__SANITIZE_THREAD__)
    // GLib's own locking is not instrumented, so every D-Bus call shows up as a race; the adapter is
    // exercised by the default and address-sanitizer builds.
    skip_reason_ = "GLib is not built for ThreadSanitizer";
    return;
#endif
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"}) {
      if (!on_path(tool)) {
        skip_reason_ =
            std::string(tool) + " is not installed, so no Secret Service can be started for the test";
        return;
      }
    }
    char tmpl[] = "/tmp/quorval-keyring-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      skip_reason_ = "cannot create a temporary folder";
      return;
    }
    root_ = tmpl;
    home_ = root_ / "home";
    auto run = root_ / "run";
    fs::create_directories(home_);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    auto socket = run / "bus";
    {
      // No service directories: nothing on this bus is activated behind the test's back.
      std::ofstream conf(root_ / "bus.conf");
      conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path="
           << socket.string()
           << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    bus_ = Daemon::start(
        {"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork", "--nopidfile"}, "");
    if (!bus_) {
      skip_reason_ = "dbus-daemon could not be started";
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (!fs::exists(socket)) {
      skip_reason_ = "the private session bus did not come up";
      return;
    }
    keyring_ = Daemon::start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                             "test-pw");
    if (!keyring_) {
      skip_reason_ = "gnome-keyring-daemon could not be started";
      return;
    }
    auto store = make_secret_service_store({.timeout_ms = 2000});
    for (;;) {
      auto r = store->get("quorval-test", "probe");
      if (r || r.error().kind != CredentialError::Kind::unavailable) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        skip_reason_ = "the keyring did not appear on the session bus: " + r.error().message;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string skip_reason_;
  fs::path root_;
  fs::path home_;
  std::optional<Daemon> bus_;
  std::optional<Daemon> keyring_;
};

enum class Backend { memory, secret_service };

class CredentialStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::memory) {
      store_ = std::make_shared<MemoryCredentialStore>();
      return;
    }
    auto& env = SecretServiceEnvironment::get();
    if (!env.skip_reason().empty()) GTEST_SKIP() << env.skip_reason();
    store_ = make_secret_service_store({.timeout_ms = 10000});
    // Each test starts from an empty pair of entries.
    for (auto [service, account] : {std::pair{kService, kAccount}, std::pair{kService, "other-account"},
                                    std::pair{"quorval-operator", kAccount}}) {
      auto removed = store_->remove(service, account);
      ASSERT_TRUE(removed) << removed.error().message;
    }
  }

  static constexpr const char* kService = "quorval-device";
  static constexpr const char* kAccount = "device-credential";
  std::shared_ptr<CredentialStore> store_;
};

TEST_P(CredentialStoreContract, MissingEntryReadsAsNotFound) {
  auto r = store_->get(kService, kAccount);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->has_value());
}

TEST_P(CredentialStoreContract, StoredSecretIsReadBackUnchangedAndReplacedBySet) {
  const std::string first =
      R"({"base_url":"https://a.example/","device_id":"d-1","token":"t\"é","user_id":"u_2"})";
  ASSERT_TRUE(store_->set(kService, kAccount, first));
  auto r = store_->get(kService, kAccount);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->value_or(""), first);

  ASSERT_TRUE(store_->set(kService, kAccount, "second"));
  EXPECT_EQ(store_->get(kService, kAccount)->value_or(""), "second");
}

TEST_P(CredentialStoreContract, EntriesAreKeptApartByServiceAndAccount) {
  ASSERT_TRUE(store_->set(kService, kAccount, "device"));
  ASSERT_TRUE(store_->set(kService, "other-account", "other"));
  ASSERT_TRUE(store_->set("quorval-operator", kAccount, "key"));
  EXPECT_EQ(store_->get(kService, kAccount)->value_or(""), "device");
  EXPECT_EQ(store_->get(kService, "other-account")->value_or(""), "other");
  EXPECT_EQ(store_->get("quorval-operator", kAccount)->value_or(""), "key");
  ASSERT_TRUE(store_->remove(kService, kAccount));
  EXPECT_FALSE(store_->get(kService, kAccount)->has_value());
  EXPECT_EQ(store_->get(kService, "other-account")->value_or(""), "other");
}

TEST_P(CredentialStoreContract, RemovingAMissingEntrySucceeds) {
  EXPECT_TRUE(store_->remove(kService, kAccount));
  ASSERT_TRUE(store_->set(kService, kAccount, "x"));
  EXPECT_TRUE(store_->remove(kService, kAccount));
  EXPECT_TRUE(store_->remove(kService, kAccount));
  EXPECT_FALSE(store_->get(kService, kAccount)->has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, CredentialStoreContract,
                         ::testing::Values(Backend::memory, Backend::secret_service),
                         [](const auto& param_info) {
                           return param_info.param == Backend::memory ? "Memory" : "SecretService";
                         });

TEST(SecretServiceStore, SecretIsNotWrittenInTheClearUnderHome) {
  auto& env = SecretServiceEnvironment::get();
  if (!env.skip_reason().empty()) GTEST_SKIP() << env.skip_reason();
  auto store = make_secret_service_store();
  const std::string secret = "qrv1_AB_plaintext-marker-7c1f0e9a2b4d6f8h0j2l4n6p8r0t2v4x6z8";
  auto stored = store->set("quorval-device", "device-credential", secret);
  ASSERT_TRUE(stored) << stored.error().message;
  for (const auto& entry : fs::recursive_directory_iterator(env.home())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
  }
  ASSERT_TRUE(store->remove("quorval-device", "device-credential"));
}

TEST(MemoryCredentialStore, InjectedFailuresAreReturnedThenTheStoreRecovers) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set("s", "a", "v"));
  store.fail_next(MemoryCredentialStore::Op::get, {CredentialError::Kind::failed, "locked collection"}, 2);
  for (int i = 0; i < 2; ++i) {
    auto r = store.get("s", "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialError::Kind::failed);
    EXPECT_EQ(r.error().message, "locked collection");
  }
  EXPECT_EQ(store.get("s", "a")->value_or(""), "v");

  store.fail_always(CredentialError{CredentialError::Kind::unavailable, "no Secret Service"});
  EXPECT_EQ(store.set("s", "a", "w").error().kind, CredentialError::Kind::unavailable);
  EXPECT_EQ(store.remove("s", "a").error().kind, CredentialError::Kind::unavailable);
  store.fail_always(std::nullopt);
  EXPECT_EQ(store.get("s", "a")->value_or(""), "v") << "a failed set changes nothing";
  EXPECT_EQ(store.calls(MemoryCredentialStore::Op::get), 4u);
}

// A keyring that never answers: a private bus on which the Secret Service's name is activatable but
// its program never takes the name, so every call to it waits (as for a prompt nobody sees). It runs
// in a child process of this suite, whose Secret Service connection is its own.
constexpr char kHungBusMarker[] = "QUORVAL_HUNG_KEYRING_MARKER";

TEST(SecretServiceStore, ExitEndsEveryCallWithinTwoSecondsOnAKeyringThatNeverAnswers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
#endif
  if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  char tmpl[] = "/tmp/quorval-hung-keyring-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "services");
  const auto marker = root / "called";
  {
    std::ofstream script(root / "keyring.sh");
    // Asked for by the bus, it says so and then never takes the name, for as long as the bus lives.
    script << "#!/bin/sh\necho called >> " << marker.string()
           << "\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n";
  }
  fs::permissions(root / "keyring.sh", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(root / "services" / "secrets.service")
      << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << (root / "keyring.sh").string() << "\n";
  const auto socket = root / "bus";
  std::ofstream(root / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
         "<listen>unix:path="
      << socket.string() << "</listen><servicedir>" << (root / "services").string()
      << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
         "eavesdrop=\"true\"/><allow own=\"*\"/>"
         "</policy><limit name=\"service_start_timeout\">120000</limit></busconfig>\n";
  auto bus = Daemon::start(
      {"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--nopidfile"}, "");
  ASSERT_TRUE(bus);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(socket));

  ProcessOptions child;
  child.program = fs::read_symlink("/proc/self/exe");
  child.args = {"--gtest_filter=HungKeyringChild.*", "--gtest_also_run_disabled_tests"};
  child.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string()},
               {kHungBusMarker, marker.string()}};
  child.stderr_mode = OutputMode::capture;
  child.timeout = 60s;
  auto ran = run_process(child);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
  bus.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Run by the test above, in a process of its own.
TEST(HungKeyringChild, DISABLED_EveryCallInFlightEndsSoonAfterTheExitBegins) {
  const char* marker = std::getenv(kHungBusMarker);
  ASSERT_NE(marker, nullptr);
  auto store = make_secret_service_store();  // the ordinary 30 s time-out
  struct Call {
    const char* name;
    std::function<bool()> run;  // true when the call succeeded
  };
  const Call calls[] = {
      {"read", [&] { return store->get("quorval-device", "device-credential").has_value(); }},
      {"write", [&] { return store->set("quorval", "session_token", "\"token\"").has_value(); }},
      {"removal", [&] { return store->remove("quorval", "session_token").has_value(); }},
  };
  std::vector<std::thread> threads;
  std::vector<int> succeeded(std::size(calls), -1);
  for (std::size_t i = 0; i < std::size(calls); ++i)
    threads.emplace_back([&, i] { succeeded[i] = calls[i].run() ? 1 : 0; });
  // The bus asked for the keyring: the calls are waiting for it.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Checked, not asserted: the threads must be joined on every path.
  EXPECT_TRUE(fs::exists(marker));
  LogCapture capture("quorval_desktop_lib::core::credential_store");
  const auto exit_began = std::chrono::steady_clock::now();
  {
    CredentialCallsAtExit exiting;
    for (auto& t : threads) t.join();
  }
  const auto took = std::chrono::steady_clock::now() - exit_began;
  std::printf("calls in flight ended %lld ms after the exit began\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 2s);
  for (std::size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(succeeded[i], 0) << calls[i].name;
  EXPECT_TRUE(capture.contains("given up")) << "each outcome is logged";
}

}  // namespace
}  // namespace quorval::core
