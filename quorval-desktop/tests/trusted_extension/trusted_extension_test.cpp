// The program as built with the stand-in extension's trust inventory: the stand-in's files installed
// in a browser profile of a private home, found by discovery, joined through the real host (started
// by the real fake-extension, as Chrome starts it from the registration) and used by a relay session.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/spine_fixture.h"
#include "chrome_extension/trust_inventory.h"
#include "core/base64.h"
#include "core/crypto.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/process.h"
#include "fake_extension/browser.hpp"
#include "fake_extension/peer.hpp"
#include "support/test_server.h"

extern char** environ;

namespace quorval::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = fake_extension;
namespace svc = quorval::test;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
const fs::path kFakeExtension = fs::path(QUORVAL_BIN_DIR) / "fake-extension";

// Lines a child prints, each waited for with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line that starts with `prefix` (earlier lines are kept in `seen`), or none.
  std::optional<std::string> next(std::string_view prefix, std::chrono::milliseconds wait = kWait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (auto line = take_line()) {
        seen.push_back(*line);
        if (line->starts_with(prefix)) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ended_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::vector<std::string> seen;

 private:
  std::optional<std::string> take_line() {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// A private home for the program and the browser; the program reads its folders from the
// environment, as it does when a user starts it.
class TrustedExtension : public ::testing::Test {
 protected:
  TrustedExtension() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fs::create_directories(config_home());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home() / ".local/share").c_str(), 1);
  }
  ~TrustedExtension() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path config_home() const { return home() / ".config"; }
  fs::path connection_file() const { return home() / ".local/share/Quorval/PlavexBridge/connection.json"; }

  // `fake-extension install`, as a user would run it; the installed folder.
  fs::path install() {
    core::ProcessOptions o;
    o.program = kFakeExtension;
    o.args = {"install", "--config-home", config_home().string()};
    o.timeout = kWait;
    auto r = core::run_process(o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->out : r.error().message);
    if (!r) return {};
    const std::string prefix = "installed " + std::string(fx::kFakeExtensionId) + " ";
    EXPECT_TRUE(r->out.starts_with(prefix)) << r->out;
    std::string folder = r->out.substr(std::min(prefix.size(), r->out.size()));
    while (!folder.empty() && folder.back() == '\n') folder.pop_back();
    return folder;
  }

  // The browser: fake-extension finds the host registered for the extension and answers its commands.
  fx::HostProcess start_browser() {
    fx::HostProcess::Options o{
        kFakeExtension, {"chrome", "--config-home", config_home().string(), "--auto"}, {}};
    for (char** e = environ; *e != nullptr; ++e) o.env.emplace_back(*e);
    auto p = fx::HostProcess::start(o);
    if (!p) throw std::runtime_error("cannot start fake-extension");
    return std::move(*p);
  }

  core::JsonValue status(RunningApp& run) {
    auto a = run.app().act_invoke("main", "chrome_extension_status", core::JsonValue::object())->wait(kWait);
    EXPECT_TRUE(a && a->ok) << (a ? a->json : "no answer");
    if (!a || !a->ok) return core::JsonValue::object();
    return core::parse_json(a->json).value();
  }
  static std::string text(const core::JsonValue& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->as_string() : "(" + std::string(key) + " missing)";
  }

  TempDir dir_{"qv-trusted"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TrustedExtension, TheStandInsIdIsChromesIdOfItsKeyAndThisBuildTrustsItsFiles) {
  std::ifstream in(fx::extension_files() / "manifest.json");
  std::string manifest_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto manifest = core::parse_json(manifest_text).value();
  auto key = core::base64_decode(manifest.find("key")->as_string()).value();
  std::string id = core::sha256_hex(std::span<const std::uint8_t>(key)).substr(0, 32);
  for (char& c : id) c = static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  EXPECT_EQ(id, fx::kFakeExtensionId);

  auto inventory = core::parse_json(chrome_extension::extension_trust_inventory()).value();
  EXPECT_TRUE(chrome_extension::trust_inventory_lists_files(chrome_extension::extension_trust_inventory()));
  EXPECT_EQ(inventory.find("manifest")->find("key"), nullptr);
  EXPECT_EQ(inventory.find("files")->find("service-worker.js")->as_string(),
            core::sha256_hex(std::string_view([] {
              std::ifstream f(fx::extension_files() / "service-worker.js", std::ios::binary);
              return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            }())));
}

TEST_F(TrustedExtension, InstalledCopyGoesFromDiscoveryThroughTheRealHostToARelaySession) {
  install();
  svc::TestServer service;
  const std::string relay_path = "/api/v1/harness/sessions/s1/chrome/relay";
  const std::string page_read =
      R"({"id":"c1","method":"page.read","params":{"document_id":"d1","frame_id":0,"tab_id":"t1"}})";
  svc::WsScript script;
  script.steps = {svc::WsReceive{}, svc::WsSendText{R"({"quorval":"ready"})"}, svc::WsSendText{page_read},
                  svc::WsReceive{}, svc::WsSilence{}};
  service.websocket(relay_path, script);

  RunningApp run({{}, {}, dir_.path() / "program"});
  ASSERT_TRUE(run.wait_ready());

  auto ready = status(run);
  EXPECT_EQ(text(ready, "discovery_state"), "ready") << core::write_json(ready).value_or("");
  EXPECT_EQ(ready.find("candidate_count")->as_unsigned_integer(), 1u);
  ASSERT_TRUE(fs::exists(connection_file()));

  auto browser = start_browser();
  LineReader out(browser.out().fd());
  ASSERT_TRUE(out.next(std::string("recv ") + std::string(fx::kBridgeReady)))
      << ::testing::PrintToString(out.seen);
  ASSERT_TRUE(eventually([&] { return text(status(run), "discovery_state") == "connected"; }, kWait));

  auto args = core::JsonValue::object();
  args.set("sessionId", "s1");
  args.set("relayUrl", service.ws_base_url() + relay_path);
  args.set("ticket", std::string(40, 't'));
  args.set("origin", "https://ehr.example");
  auto connected = run.app().act_invoke("main", "chrome_extension_connect", args)->wait(kWait);
  ASSERT_TRUE(connected && connected->ok) << (connected ? connected->json : "no answer");

  // The service's command reaches the extension under the lease, and its answer comes back.
  auto forwarded = out.next("recv {\"id\":\"c1\"");
  ASSERT_TRUE(forwarded) << ::testing::PrintToString(out.seen);
  auto command = core::parse_json(forwarded->substr(5)).value();
  EXPECT_EQ(text(*command.find("params"), "task_id"), "s1");
  ASSERT_TRUE(service.wait_for_ws_received(2, kWait));
  EXPECT_EQ(service.ws_received()[1].data,
            R"({"id":"c1","result":{"title":"Chart","url":"https://ehr.example/chart"}})");

  // Ending the session gives the lease back and keeps the extension's connection for the next one.
  auto end = core::JsonValue::object();
  end.set("sessionId", "s1");
  auto disconnected = run.app().act_invoke("main", "chrome_extension_disconnect", end)->wait(kWait);
  ASSERT_TRUE(disconnected && disconnected->ok);
  auto released = out.next("recv {\"id\"");
  ASSERT_TRUE(released) << ::testing::PrintToString(out.seen);
  EXPECT_NE(released->find("\"method\":\"lease.release\""), std::string::npos) << *released;
  EXPECT_EQ(text(status(run), "discovery_state"), "connected");
}

TEST_F(TrustedExtension, OneChangedByteMakesTheInstalledCopyUntrusted) {
  const fs::path folder = install();
  const fs::path worker = folder / "service-worker.js";
  std::string bytes;
  {
    std::ifstream in(worker, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 0x01;
  std::ofstream(worker, std::ios::binary | std::ios::trunc) << bytes;

  RunningApp run({{}, {}, dir_.path() / "program"});
  ASSERT_TRUE(run.wait_ready());
  auto s = status(run);
  EXPECT_EQ(text(s, "discovery_state"), "incompatible") << core::write_json(s).value_or("");
  EXPECT_EQ(text(s, "message"),
            "A Quorval extension was found, but its package does not match this desktop build. Install the "
            "matching extension package.");
  EXPECT_FALSE(s.find("configured")->as_bool());
  EXPECT_FALSE(fs::exists(connection_file()));
}

}  // namespace
}  // namespace quorval::testing
