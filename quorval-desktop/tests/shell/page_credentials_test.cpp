// The page's credential commands on a computer without a keyring: a real private session bus on
// which nobody owns the Secret Service, and the real Secret Service adapter talking to it.

#include "shell/page_credentials.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/credential_store_memory.h"
#include "support/temp_dir.h"

namespace quorval::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A dbus-daemon of this test process, with no service on it. It lives as long as the process: GLib
// ends a process whose session bus goes away.
class BareSessionBus {
 public:
  static BareSessionBus& get() {
    static BareSessionBus bus;
    return bus;
  }

  BareSessionBus(const BareSessionBus&) = delete;
  BareSessionBus& operator=(const BareSessionBus&) = delete;

 private:
  BareSessionBus() {
    socket_ = dir_.path() / "bus";
    std::ofstream(dir_.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
           "<listen>unix:path="
        << socket_.string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
           "eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    std::string conf = "--config-file=" + (dir_.path() / "bus.conf").string();
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), conf.data(), const_cast<char*>("--nofork"),
                            const_cast<char*>("--nopidfile"), nullptr};
    if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (pid_ > 0 && !fs::exists(socket_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
  ~BareSessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 public:
  bool up() const { return pid_ > 0 && fs::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  testing::TempDir dir_;
  fs::path socket_;
  pid_t pid_ = -1;
};

TEST(PageCredentials, WithoutAKeyringTheSessionIsKeptForThisRunOnlyAndSaidSo) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
#endif
  auto& bus = BareSessionBus::get();
  if (!bus.up()) GTEST_SKIP() << "dbus-daemon could not be started";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto os_store = core::make_secret_service_store({.timeout_ms = 5000});
  ASSERT_EQ(os_store->get("probe", "probe").error().kind, core::CredentialError::Kind::unavailable);

  PageCredentials page(os_store, "ai.quorval.desktop");
  struct Step {
    const char* op;
    const char* key;
    const char* value;
    const char* answer;
  };
  const Step steps[] = {
      {"get", "session_token", "", "null"},  // nothing could have been kept before: signed out, not stuck
      {"set", "session_token", "\"tok-1\"", R"({"remembered":false})"},
      {"get", "session_token", "", "\"tok-1\""},
      {"get", "other", "", "null"},
      {"delete", "session_token", "", "null"},
      {"get", "session_token", "", "null"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + s.key);
    auto answer = page.call(s.op, s.key, s.value);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, s.answer);
  }
  // The next run remembers nothing.
  PageCredentials next_run(os_store, "ai.quorval.desktop");
  EXPECT_EQ(next_run.call("get", "session_token", "").value_or("?"), "null");
}

TEST(PageCredentials, AKeyringThatFailsIsNotMistakenForNoKeyring) {
  auto store = std::make_shared<core::MemoryCredentialStore>();
  PageCredentials page(store, "ai.quorval.desktop");
  ASSERT_EQ(page.call("set", "session_token", "\"tok\"").value_or("?"), "null");
  EXPECT_EQ(page.call("get", "session_token", "").value_or("?"), "\"tok\"");
  store->fail_always(core::CredentialError{core::CredentialError::Kind::failed, "the collection is locked"});
  for (const char* op : {"get", "set", "delete"}) {
    auto answer = page.call(op, "session_token", "\"tok-2\"");
    ASSERT_FALSE(answer) << op;
    EXPECT_NE(answer.error().find("the collection is locked"), std::string::npos) << answer.error();
  }
}

}  // namespace
}  // namespace quorval::shell
