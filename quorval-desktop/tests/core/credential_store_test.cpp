#include "core/credential_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "core/credential_store_memory.h"
#include "core/logging_capture.h"
#include "core/process.h"
#include "core/sealed_token.h"
#include "core/sqlite.h"
#include "support/eventually.h"

namespace quorval::core {
namespace {

// The error a store call ended with, none on success; a table of calls shares its checks.
template <class Result>
std::optional<CredentialError> error_of(const Result& r) {
  if (r) return std::nullopt;
  return r.error();
}
struct StoreCall {
  const char* name;
  std::function<std::optional<CredentialError>()> run;
};

// A keyring a test locked or stopped is brought back however the test ends, for the tests after it.
class RestoreAtEnd {
 public:
  explicit RestoreAtEnd(std::function<void()> restore) : restore_(std::move(restore)) {}
  RestoreAtEnd(const RestoreAtEnd&) = delete;
  RestoreAtEnd& operator=(const RestoreAtEnd&) = delete;
  ~RestoreAtEnd() {
    if (restore_) restore_();
  }

 private:
  std::function<void()> restore_;
};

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

  // The daemon gone from the bus (kill -9), as when it crashes.
  void kill_keyring() { keyring_.reset(); }
  // A new daemon, which unlocks the login keyring with its password as a login does; true once it
  // answers on the bus.
  bool start_keyring() { return start_keyring_as({.unlocked = true}); }
  struct KeyringStart {
    bool unlocked = true;
    std::string prompter;  // the bus name of the prompter the daemon asks; empty: its usual one
  };
  // A new daemon: unlocked with its password as a login does, or locked (a restart nobody logged in
  // to), asking `prompter` for its prompts.
  bool start_keyring_as(const KeyringStart& how) {
    keyring_.reset();
    if (!how.prompter.empty()) ::setenv("GNOME_KEYRING_TEST_PROMPTER", how.prompter.c_str(), 1);
    if (how.unlocked)
      keyring_ = Daemon::start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                               "test-pw");
    else
      keyring_ = Daemon::start({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, "");
    ::unsetenv("GNOME_KEYRING_TEST_PROMPTER");
    if (!keyring_) return false;
    auto store = make_secret_service_store({.timeout_ms = 2000});
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto r = store->get("quorval-test", "probe");
      if (r || r.error().kind != CredentialError::Kind::unavailable) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  // The Secret Service's own Lock method on the login collection.
  bool lock_keyring() const {
    return gdbus({"--object-path", "/org/freedesktop/secrets", "--method",
                  "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"})
        .has_value();
  }
  // The object path and the Modified property of the item stored under service/account (locked or
  // not), as gdbus prints them; nullopt when there is none.
  std::optional<std::pair<std::string, std::string>> item(const std::string& service,
                                                          const std::string& account) const {
    auto found = gdbus({"--object-path", "/org/freedesktop/secrets", "--method",
                        "org.freedesktop.Secret.Service.SearchItems",
                        "{'service': '" + service + "', 'account': '" + account + "'}"});
    if (!found) return std::nullopt;
    const std::string prefix = "'/org/freedesktop/secrets/collection/";
    auto at = found->find(prefix);
    if (at == std::string::npos) return std::nullopt;
    auto end = found->find('\'', at + 1);
    std::string path = found->substr(at + 1, end - at - 1);
    auto modified = gdbus({"--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                           "org.freedesktop.Secret.Item", "Modified"});
    return std::pair{path, modified.value_or("")};
  }

 private:
  static std::optional<std::string> gdbus(std::vector<std::string> args) {
    ProcessOptions p;
    p.program = "gdbus";
    p.args = {"call", "--session", "--dest", "org.freedesktop.secrets"};
    p.args.insert(p.args.end(), args.begin(), args.end());
    p.timeout = 20s;
    auto ran = run_process(p);
    if (!ran || ran->exit_code != 0) return std::nullopt;
    return ran->out;
  }

 public:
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
    if (!start_keyring()) skip_reason_ = "gnome-keyring-daemon did not come up on the session bus";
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

// The three answers of a locked keyring: an entry inside is "locked" to every operation and stays as it
// was; an entry that is not there reads as absent; after unlocking the entry is read back unchanged.
TEST_P(CredentialStoreContract, ALockedKeyringAnswersLockedAndKeepsItsEntry) {
  ASSERT_TRUE(store_->set(kService, kAccount, "kept-secret"));
  auto* memory = dynamic_cast<MemoryCredentialStore*>(store_.get());
  auto& env = SecretServiceEnvironment::get();
  std::optional<std::pair<std::string, std::string>> before;
  if (memory) {
    memory->set_locked(true);
  } else {
    before = env.item(kService, kAccount);
    ASSERT_TRUE(before);
    ASSERT_TRUE(env.lock_keyring());
  }
  RestoreAtEnd restore([&] {
    if (memory)
      memory->set_locked(false);
    else
      (void)env.start_keyring();
  });
  struct Case {
    const char* name;
    std::function<std::optional<CredentialError>()> run;  // the error, nullopt on success
    std::optional<CredentialError::Kind> want;            // nullopt: the call succeeds
  };
  const Case cases[] = {
      {"read", [&] { return error_of(store_->get(kService, kAccount)); }, CredentialError::Kind::locked},
      {"replace", [&] { return error_of(store_->set(kService, kAccount, "other")); },
       CredentialError::Kind::locked},
      {"remove", [&] { return error_of(store_->remove(kService, kAccount)); }, CredentialError::Kind::locked},
      {"read a missing entry", [&] { return error_of(store_->get(kService, "other-account")); },
       std::nullopt},
      {"remove a missing entry", [&] { return error_of(store_->remove(kService, "other-account")); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.run();
    if (!c.want) {
      EXPECT_FALSE(e) << e->message;
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, *c.want) << e->message;
  }
  if (memory) {
    memory->set_locked(false);
  } else {
    ASSERT_TRUE(env.start_keyring()) << "a new daemon unlocks the login keyring";
    EXPECT_EQ(env.item(kService, kAccount), before) << "same item, same modified time";
  }
  EXPECT_EQ(store_->get(kService, kAccount).value().value_or(""), "kept-secret");
  EXPECT_FALSE(store_->get(kService, "other-account").value().has_value());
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

// The key of the journal and the ledger in a locked keyring: loading it makes no new key, the item keeps
// its secret and its modified time, and once the keyring is unlocked the rows sealed earlier open again.
TEST(SecretServiceStore, ALockedKeyringNeverCostsTheJournalItsKey) {
  auto& env = SecretServiceEnvironment::get();
  if (!env.skip_reason().empty()) GTEST_SKIP() << env.skip_reason();
  char tmpl[] = "/tmp/quorval-sealed-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path data = tmpl;
  auto store = make_secret_service_store({.timeout_ms = 10000});
  ASSERT_TRUE(store->remove(kJournalKeyService, kJournalKeyAccount));
  auto key = journal_key(*store, data);
  ASSERT_TRUE(key) << key.error().message;
  const auto token = seal_journal_token(*key, R"({"proposal":"sealed before the lock"})").value();
  {
    auto db = SqliteDatabase::open(data / kJournalFileName, 1000ms).value();
    ASSERT_TRUE(db.exec("CREATE TABLE operator_attempts (proposal_json TEXT NOT NULL)"));
    auto st = db.prepare("INSERT INTO operator_attempts VALUES (?1)").value();
    ASSERT_TRUE(st.bind(1, std::string_view(token)));
    ASSERT_TRUE(st.run());
  }
  const auto item = env.item(std::string(kJournalKeyService), std::string(kJournalKeyAccount));
  ASSERT_TRUE(item);
  bool unlocked = false;
  RestoreAtEnd restore([&] {
    if (!unlocked) (void)env.start_keyring();
  });
  ASSERT_TRUE(env.lock_keyring());

  auto locked = journal_key(*store, data);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, SealKeyError::Kind::wait) << locked.error().message;
  EXPECT_EQ(env.item(std::string(kJournalKeyService), std::string(kJournalKeyAccount)), item)
      << "the key item is not replaced";
  // A sign-out's removal in the locked keyring: not done, and not reported as done.
  ASSERT_TRUE(env.lock_keyring());
  EXPECT_EQ(store->remove(kJournalKeyService, kJournalKeyAccount).error().kind,
            CredentialError::Kind::locked);

  ASSERT_TRUE(env.start_keyring());
  unlocked = true;
  EXPECT_EQ(env.item(std::string(kJournalKeyService), std::string(kJournalKeyAccount)), item);
  auto again = journal_key(*store, data);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *key);
  EXPECT_EQ(open_journal_token(*again, token).value(), R"({"proposal":"sealed before the lock"})");
  ASSERT_TRUE(store->remove(kJournalKeyService, kJournalKeyAccount));
  EXPECT_FALSE(env.item(std::string(kJournalKeyService), std::string(kJournalKeyAccount)))
      << "a removal that succeeds is verified";
  std::error_code ec;
  fs::remove_all(data, ec);
}

// The keyring daemon killed mid-run and started again: every call answers within its deadline while it
// is gone, and the same store works again once it is back (its dead connection is not reused).
TEST(SecretServiceStore, CallsAnswerWhileTheDaemonIsGoneAndWorkOnceItIsBack) {
  auto& env = SecretServiceEnvironment::get();
  if (!env.skip_reason().empty()) GTEST_SKIP() << env.skip_reason();
  constexpr int kDeadlineMs = 3000;
  auto store = make_secret_service_store({.timeout_ms = kDeadlineMs});
  ASSERT_TRUE(store->set("quorval", "session_token", "\"before\""));
  bool back = false;
  RestoreAtEnd restore([&] {
    if (!back) (void)env.start_keyring();
  });
  env.kill_keyring();
  const StoreCall calls[] = {
      {"sign-in read", [&] { return error_of(store->get("quorval", "session_token")); }},
      {"sign-in write", [&] { return error_of(store->set("quorval", "session_token", "\"during\"")); }},
      {"sign-out removal", [&] { return error_of(store->remove("quorval", "session_token")); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    auto e = c.run();
    // The deadline cuts a call that waits; a slack covers a loaded machine's scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kDeadlineMs) + 5s);
    ASSERT_TRUE(e) << "a call to a keyring that is gone cannot succeed";
    EXPECT_EQ(e->kind, CredentialError::Kind::unavailable) << e->message;
    EXPECT_FALSE(e->message.empty());
  }
  ASSERT_TRUE(env.start_keyring());
  back = true;
  EXPECT_EQ(store->get("quorval", "session_token").value().value_or(""), "\"before\"");
  ASSERT_TRUE(store->set("quorval", "session_token", "\"after\""));
  EXPECT_EQ(store->get("quorval", "session_token").value().value_or(""), "\"after\"");
  ASSERT_TRUE(store->remove("quorval", "session_token"));
  EXPECT_FALSE(store->get("quorval", "session_token").value().has_value());
}

// The keyring's prompter played on the private bus: gnome-keyring asks it to show each prompt. It
// either never answers (a prompt nobody sees, or one left alone) or refuses at once (the user
// cancelled). It runs its own GLib loop, as the real prompter does.
class TestPrompter {
 public:
  enum class Mode { never_answers, cancels };
  static constexpr const char* kName = "org.quorval.TestPrompter";

  explicit TestPrompter(Mode mode) : mode_(mode), context_(g_main_context_new()) {
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      ready.set_value(serve());
      g_main_loop_run(loop_);
      for (auto* held : held_) g_object_unref(held);
      if (bus_) {
        (void)g_dbus_connection_close_sync(bus_, nullptr, nullptr);  // gives its name back at once
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(context_);
    });
    ok_ = started.get();
  }
  ~TestPrompter() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ok() const { return ok_; }
  int asked() const { return asked_.load(); }

 private:
  bool serve() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return false;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return false;
    static const char xml[] =
        "<node><interface name='org.gnome.keyring.internal.Prompter'>"
        "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
        "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* p = static_cast<TestPrompter*>(self);
          if (std::string_view(method) == "StopPrompting") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
          }
          p->asked_.fetch_add(1);
          if (p->mode_ == Mode::cancels) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "the user cancelled");
            return;
          }
          p->held_.push_back(G_OBJECT(g_object_ref(invocation)));  // never answered
        },
        nullptr,
        nullptr,
        {}};
    const guint id = g_dbus_connection_register_object(bus_, "/org/gnome/keyring/Prompter",
                                                       info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (id == 0) return false;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;
  }

  const Mode mode_;
  GMainContext* const context_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // prompter thread
  std::vector<GObject*> held_;      // prompter thread
  std::atomic<int> asked_{0};
  bool ok_ = false;
  std::thread thread_;
};

// A keyring daemon restarted locked whose prompt is never answered, or is cancelled: every call
// answers "locked" within its deadline (no thread waits inside the prompt), one prompt is asked for
// however many calls come, and once the keyring is unlocked its watchers hear of it and the entry
// reads back unchanged.
TEST(SecretServiceStore, APromptLeftUnansweredOrCancelledIsLockedWithinTheDeadlineUntilUnlocked) {
  auto& env = SecretServiceEnvironment::get();
  if (!env.skip_reason().empty()) GTEST_SKIP() << env.skip_reason();
  constexpr int kDeadlineMs = 3000;
  for (auto mode : {TestPrompter::Mode::never_answers, TestPrompter::Mode::cancels}) {
    SCOPED_TRACE(mode == TestPrompter::Mode::never_answers ? "never answers" : "cancelled");
    auto store = make_secret_service_store({.timeout_ms = kDeadlineMs});
    ASSERT_TRUE(store->set("quorval-device", "device-credential", "kept-secret"));
    TestPrompter prompter(mode);
    ASSERT_TRUE(prompter.ok()) << "the prompter could not take its name on the bus";
    RestoreAtEnd restore([&] { (void)env.start_keyring(); });
    // A new daemon (the old one died), whose keyring is then locked.
    ASSERT_TRUE(env.start_keyring_as({.unlocked = true, .prompter = TestPrompter::kName}));
    ASSERT_TRUE(env.lock_keyring());

    std::atomic<int> changes{0};
    auto watching = store->watch_changes([&] { changes.fetch_add(1); });
    const StoreCall calls[] = {
        {"read", [&] { return error_of(store->get("quorval-device", "device-credential")); }},
        {"store", [&] { return error_of(store->set("quorval-device", "device-credential", "other")); }},
        {"remove", [&] { return error_of(store->remove("quorval-device", "device-credential")); }},
        {"read again", [&] { return error_of(store->get("quorval-device", "device-credential")); }},
    };
    for (const auto& c : calls) {
      SCOPED_TRACE(c.name);
      const auto began = std::chrono::steady_clock::now();
      auto e = c.run();
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kDeadlineMs) + 3s);
      ASSERT_TRUE(e) << "nothing is done in a locked keyring; prompts asked: " << prompter.asked();
      EXPECT_EQ(e->kind, CredentialError::Kind::locked) << e->message;
    }
    if (mode == TestPrompter::Mode::never_answers)
      EXPECT_EQ(prompter.asked(), 1) << "one prompt stays up for the user, not one per call";
    else
      EXPECT_GE(prompter.asked(), 1);

    const int before = changes.load();
    ASSERT_TRUE(env.start_keyring());  // the user unlocks: here by logging in to a new daemon
    ASSERT_TRUE(quorval::testing::eventually([&] { return changes.load() > before; }, 20s))
        << "the watchers hear of it";
    EXPECT_EQ(store->get("quorval-device", "device-credential").value().value_or(""), "kept-secret");
    ASSERT_TRUE(store->remove("quorval-device", "device-credential"));
  }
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
