#pragma once

// A headless application with the dispatcher, chosen state objects and the tray, on a fake clock:
// its loop runs on a thread of the fixture, and time moves only when the test advances it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "app_windows.h"
#include "command_dispatcher.h"
#include "core/clock.h"
#include "core/json_reader.h"
#include "shell/headless/headless_app.h"
#include "spine_fixture.h"
#include "tray.h"
#include "tray_state.h"
#include "worker/worker_state.h"

namespace quorval::testing {

class ShellApp {
 public:
  ShellApp() {
    shell::AppBuilder b;
    b.manage(std::make_shared<worker::WorkerState>());
    b.manage(std::make_shared<tray::TrayState>());
    b.invoke_handler(dispatch_command);
    b.setup_handler(tray::create_tray_icon);
    shell::headless::HeadlessOptions o;
    o.paths = paths_in(dir_.path());
    o.runtime.worker_threads = 2;
    o.runtime.blocking_threads = 2;
    o.runtime.clock = clock_;
    auto built = shell::headless::HeadlessShell(o).build(std::move(b), app_shell_config(), {});
    app_ = std::dynamic_pointer_cast<shell::headless::HeadlessApp>(*built);
    thread_ = std::thread([app = app_] { (void)app->run(nullptr); });
    EXPECT_TRUE(eventually([&] { return app_->is_ready(); }));
  }
  ~ShellApp() {
    app_->request_restart();
    thread_.join();
  }
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  shell::headless::HeadlessApp& app() { return *app_; }
  shell::AppHandle handle() { return app_; }
  core::ManualClock& clock() { return *clock_; }

  shell::headless::RecordedReply::Answer call(const std::string& name, std::string_view args) {
    auto reply = app_->act_invoke("main", name, core::parse_json(args).value());
    auto a = reply->wait(std::chrono::seconds(10));
    EXPECT_TRUE(a.has_value()) << name << " was not answered";
    return a.value_or(shell::headless::RecordedReply::Answer{});
  }

 private:
  TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<shell::headless::HeadlessApp> app_;
  std::thread thread_;
};

// The error sentence of a refused answer.
inline std::string answer_text(const shell::headless::RecordedReply::Answer& a) {
  auto v = core::parse_json(a.json);
  if (!v || !v->is_string()) return "(not a string: " + a.json + ")";
  return v->as_string();
}

}  // namespace quorval::testing
