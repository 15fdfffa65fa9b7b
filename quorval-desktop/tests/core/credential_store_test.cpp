#include "core/credential_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/credential_store_memory.h"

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

}  // namespace
}  // namespace quorval::core
