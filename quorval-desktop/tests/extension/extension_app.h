#pragma once

// A headless application with the dispatcher and the extension states on a manual clock, with a
// scriptable bridge and browser launcher in place of the real ones.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_windows.h"
#include "app/command_dispatcher.h"
#include "app/spine_fixture.h"
#include "chrome_extension/bridge_control.h"
#include "chrome_extension/browser_launcher.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/extension_discovery.h"
#include "chrome_extension/extension_discovery_state.h"
#include "core/clock.h"
#include "core/json_reader.h"
#include "shell/headless/headless_app.h"

namespace quorval::testing {

class FakeBridge final : public chrome_extension::BridgeControl {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> start(shell::AppHandle, std::string id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start " + id);
    if (start_error_) co_return std::unexpected(*start_error_);
    if (served_ != id || !accept_running_) live_ = false;  // a new bridge ends the old connection
    served_ = id;
    accept_running_ = true;
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<void> stop() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
    accepting_ = false;
    served_.reset();
    accept_running_ = false;
    live_ = false;
    co_return;
  }
  boost::asio::awaitable<std::optional<std::string>> served_extension_id() override {
    std::lock_guard lock(mutex_);
    co_return served_;
  }
  void set_accepting(bool accepting) override {
    std::lock_guard lock(mutex_);
    accepting_ = accepting;
  }
  boost::asio::awaitable<bool> relay_session_running() override {
    std::lock_guard lock(mutex_);
    co_return relay_running_;
  }
  boost::asio::awaitable<bool> recording_active() override {
    std::lock_guard lock(mutex_);
    co_return recording_;
  }
  boost::asio::awaitable<bool> connection_live() override {
    std::lock_guard lock(mutex_);
    co_return live_;
  }
  boost::asio::awaitable<bool> accept_loop_running() override {
    std::lock_guard lock(mutex_);
    co_return accept_running_;
  }

  // Scripting.
  void serve(std::string id, bool live) {
    std::lock_guard lock(mutex_);
    served_ = std::move(id);
    accept_running_ = true;
    live_ = live;
  }
  void set_relay_running(bool on) {
    std::lock_guard lock(mutex_);
    relay_running_ = on;
  }
  void set_recording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
  }
  void fail_start(std::optional<std::string> sentence) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(sentence);
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  bool accepting() {
    std::lock_guard lock(mutex_);
    return accepting_;
  }
  bool live() {
    std::lock_guard lock(mutex_);
    return live_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> served_;
  bool accept_running_ = false;
  bool live_ = false;
  bool relay_running_ = false;
  bool recording_ = false;
  bool accepting_ = false;
  std::optional<std::string> start_error_;
};

class FakeLauncher final : public chrome_extension::BrowserLauncher {
 public:
  struct Launch {
    std::string program;
    std::vector<std::string> args;
  };
  std::expected<void, std::string> launch(const std::filesystem::path& program,
                                          const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    launches_.push_back({program.string(), args});
    if (fail_) return std::unexpected(std::string("exec failed: permission denied"));
    return {};
  }
  void fail(bool on) {
    std::lock_guard lock(mutex_);
    fail_ = on;
  }
  std::vector<Launch> launches() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::vector<Launch> launches_;
  bool fail_ = false;
};

class ExtensionApp {
 public:
  // `scan` is the scan behind the counter.
  explicit ExtensionApp(chrome_extension::DiscoveryScan scan, chrome_extension::EnvLookup env = {}) {
    chrome_extension::ExtensionDiscoveryState::Options o;
    o.bridge = bridge_;
    o.launcher = launcher_;
    o.env = std::move(env);
    o.scan = [this, scan = std::move(scan)] {
      scans_.fetch_add(1);
      return scan();
    };
    discovery_ = std::make_shared<chrome_extension::ExtensionDiscoveryState>(std::move(o));
    shell::AppBuilder b;
    b.manage(std::make_shared<chrome_extension::ChromeExtensionState>());
    b.manage(discovery_);
    b.invoke_handler(app::dispatch_command);
    program_ = std::make_unique<HeadlessProgram>(std::move(b), dir_.path(), clock_);
    app_ = program_->app();
  }
  ExtensionApp(const ExtensionApp&) = delete;
  ExtensionApp& operator=(const ExtensionApp&) = delete;

  shell::AppHandle handle() { return app_; }
  core::ManualClock& clock() { return *clock_; }
  FakeBridge& bridge() { return *bridge_; }
  FakeLauncher& launcher() { return *launcher_; }
  chrome_extension::ExtensionDiscoveryState& discovery() { return *discovery_; }
  int scans() const { return scans_.load(); }

  std::expected<chrome_extension::DiscoveryResult, std::string> refresh(bool force = false) {
    auto r = app_->runtime().block_on(chrome_extension::refresh_extension_bridge(app_, *discovery_, force),
                                      std::chrono::seconds(10));
    EXPECT_TRUE(r.has_value()) << "the refresh did not finish";
    if (!r) return std::unexpected(std::string("(no answer)"));
    return std::move(*r);
  }

  shell::headless::RecordedReply::Answer call(const std::string& name, std::string_view args = "{}") {
    return program_->call(name, args);
  }

 private:
  TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::atomic<int> scans_{0};
  std::shared_ptr<chrome_extension::ExtensionDiscoveryState> discovery_;
  std::unique_ptr<HeadlessProgram> program_;
  std::shared_ptr<shell::headless::HeadlessApp> app_;
};

}  // namespace quorval::testing
