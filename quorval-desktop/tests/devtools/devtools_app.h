#pragma once

// A headless program with the dispatcher and the three Chrome state objects on a manual clock, its
// Chrome profile folder in a temporary folder, and helpers to drive the remote-debugging commands.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/command_dispatcher.h"
#include "app/spine_fixture.h"
#include "chrome/chrome_state.h"
#include "chrome/chrome_transport_gate.h"
#include "chrome_extension/chrome_extension_state.h"
#include "core/clock.h"
#include "core/json_reader.h"
#include "shell/headless/headless_app.h"
#include "support/temp_dir.h"

namespace quorval::testing {

using Answer = shell::headless::RecordedReply::Answer;
using Reply = std::shared_ptr<shell::headless::RecordedReply>;

inline constexpr const char* kTicket = "tkt-0123456789abcdef0123456789abcdef";

class DevToolsApp {
 public:
  DevToolsApp() {
    config_ = dir_.path() / "config";
    std::filesystem::create_directories(config_);
    chrome::ChromeState::Options o;
    o.env = [config = config_.string()](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return config;
      return std::nullopt;
    };
    o.service_domain = "quorval.ai";
    state_ = std::make_shared<chrome::ChromeState>(std::move(o));
    shell::AppBuilder b;
    b.manage(state_).manage(gate_).manage(extension_);
    b.invoke_handler(app::dispatch_command);
    program_ = std::make_unique<HeadlessProgram>(std::move(b), dir_.path() / "root", clock_);
  }

  // Task handles a test left in the states go before the program's runtime does: a finished task
  // still holds its executor, which must not outlive the runtime's context.
  ~DevToolsApp() {
    if (auto slot = extension_->relay_connection.try_lock()) (*slot)->reset();
    if (auto session = state_->session.lock()) (*session)->reset();
    program_.reset();
  }
  DevToolsApp(const DevToolsApp&) = delete;
  DevToolsApp& operator=(const DevToolsApp&) = delete;

  const std::filesystem::path& config() const { return config_; }
  core::ManualClock& clock() { return *clock_; }
  chrome::ChromeState& state() { return *state_; }
  chrome::ChromeTransportGate& gate() { return *gate_; }
  chrome_extension::ChromeExtensionState& extension() { return *extension_; }
  core::Runtime& runtime() { return program_->app()->runtime(); }

  void write_port_file(const std::string& contents, const std::string& browser = "google-chrome") {
    std::filesystem::create_directories(config_ / browser);
    std::ofstream(config_ / browser / "DevToolsActivePort") << contents;
  }
  void point_at(std::uint16_t port, const std::string& path = "/devtools/browser/0f0e-test") {
    write_port_file(std::to_string(port) + "\n" + path + "\n");
  }

  Answer call(const std::string& name, std::string_view args = "{}") { return program_->call(name, args); }
  Reply start(const std::string& name, std::string_view args) {
    return program_->app()->act_invoke("main", name, core::parse_json(args).value());
  }

  // Advances the clock by `step` whenever something sleeps on it, until the call is answered.
  std::optional<Answer> drive(const Reply& reply, core::Duration step, int* steps = nullptr,
                              std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (auto a = reply->answer()) return a;
      if (clock_->sleepers() > 0) {
        clock_->advance(step);
        if (steps) ++*steps;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return reply->answer();
  }

  // The slot holds a session whose task has not finished.
  bool session_live() { return chrome::check_transport_slot(*state_); }

 private:
  TempDir dir_;
  std::filesystem::path config_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<chrome::ChromeState> state_;
  std::shared_ptr<chrome::ChromeTransportGate> gate_ = std::make_shared<chrome::ChromeTransportGate>();
  std::shared_ptr<chrome_extension::ChromeExtensionState> extension_ =
      std::make_shared<chrome_extension::ChromeExtensionState>();
  std::unique_ptr<HeadlessProgram> program_;
};

// The arguments of chrome_connect as JSON text.
struct ConnectArgs {
  std::string session = "s1";
  std::string relay;
  std::string ticket = kTicket;
  std::string origin = "http://127.0.0.1:8000";
  std::string allowed = "[]";
  bool allow_navigation = false;

  std::string json() const {
    return R"({"sessionId":")" + session + R"(","relayUrl":")" + relay + R"(","ticket":")" + ticket +
           R"(","origin":")" + origin + R"(","allowedOrigins":)" + allowed + R"(,"allowNavigation":)" +
           (allow_navigation ? "true" : "false") + "}";
  }
};

inline std::string relay_path(const std::string& session) {
  return "/api/v1/harness/sessions/" + session + "/chrome/relay";
}

}  // namespace quorval::testing
