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
#include "support/private_session.h"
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
  BareSessionBus() : bus_(dir_.path()) {}

 public:
  bool up() const { return bus_.up(); }
  const std::string& error() const { return bus_.error(); }
  std::string address() const { return bus_.address(); }

 private:
  testing::TempDir dir_;
  quorval::test::PrivateSessionBus bus_;
};

TEST(PageCredentials, WithoutAKeyringTheSessionIsKeptForThisRunOnlyAndSaidSo) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
#endif
  auto& bus = BareSessionBus::get();
  ASSERT_TRUE(bus.up()) << bus.error();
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
