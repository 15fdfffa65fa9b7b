#pragma once

// The real start-up on the headless shell, driven from the test thread: the program's "main
// thread" is a thread of the fixture, which runs run_app until an exit request passes.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_windows.h"
#include "app/tray.h"
#include "core/json_reader.h"
#include "run.h"
#include "shell/headless/headless_app.h"
#include "support/temp_dir.h"

namespace quorval::testing {

using namespace std::chrono_literals;
using shell::headless::HeadlessApp;

inline shell::AppPaths paths_in(const std::filesystem::path& root) {
  shell::AppPaths p{root / "data", root / "config", root / "run"};
  std::filesystem::create_directories(p.runtime_dir);
  ::chmod(p.runtime_dir.c_str(), 0700);
  return p;
}

// Polls `done` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// The main window's page, which cannot run on the headless shell, as the quit question sees it: the
// number of the n-th question sent, and the page's answer to one.
inline std::uint64_t quit_question(shell::headless::HeadlessApp& app, std::size_t nth = 1) {
  std::uint64_t id = 0;
  EXPECT_TRUE(eventually([&] {
    std::size_t seen = 0;
    for (const auto& e : app.events()) {
      if (e.event != app::tray::kQuitCheckEvent) continue;
      if (++seen == nth) {
        id = e.payload.find("id")->as_unsigned_integer();
        return true;
      }
    }
    return false;
  })) << "the page was not asked";
  return id;
}

inline void answer_as_page(shell::headless::HeadlessApp& app, std::uint64_t id, bool recording, bool unsaved,
                           std::string window = "main") {
  core::JsonValue answer = core::JsonValue::object();
  answer.set("id", id);
  answer.set("recording", recording);
  answer.set("unsaved", unsaved);
  core::JsonValue body = core::JsonValue::object();
  body.set("answer", std::move(answer));
  auto reply = app.act_invoke(std::move(window), "quit_check_answer", std::move(body));
  EXPECT_TRUE(reply->wait(5s).has_value()) << "the answer was not taken";
}

// How long a start may take to be ready: the keyring, the journal and the web view's first page, in
// a sanitizer build on a busy machine, can take well over the 5 s a single step is given.
inline constexpr std::chrono::milliseconds kStartDeadline = 30s;

// The error sentence of a refused answer.
inline std::string answer_text(const shell::headless::RecordedReply::Answer& a) {
  auto v = core::parse_json(a.json);
  if (!v || !v->is_string()) return "(not a string: " + a.json + ")";
  return v->as_string();
}

// A headless program built from `builder` with folders below `root` and the runtime on `clock`, its
// event loop on a thread of its own until the object goes.
class HeadlessProgram {
 public:
  HeadlessProgram(shell::AppBuilder builder, const std::filesystem::path& root,
                  std::shared_ptr<core::Clock> clock) {
    shell::headless::HeadlessOptions o;
    o.paths = paths_in(root);
    o.runtime.worker_threads = 2;
    o.runtime.blocking_threads = 2;
    o.runtime.clock = std::move(clock);
    auto built = shell::headless::HeadlessShell(o).build(std::move(builder), app::app_shell_config(), {});
    app_ = std::dynamic_pointer_cast<HeadlessApp>(*built);
    thread_ = std::thread([app = app_] { (void)app->run(nullptr); });
    EXPECT_TRUE(eventually([&] { return app_->is_ready(); }, kStartDeadline));
  }
  ~HeadlessProgram() {
    app_->request_restart();
    thread_.join();
  }
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  const std::shared_ptr<HeadlessApp>& app() const { return app_; }

  // A command called from the main window, and its answer.
  shell::headless::RecordedReply::Answer call(const std::string& name, std::string_view args) {
    auto reply = app_->act_invoke("main", name, core::parse_json(args).value());
    auto a = reply->wait(std::chrono::seconds(10));
    EXPECT_TRUE(a.has_value()) << name << " was not answered";
    return a.value_or(shell::headless::RecordedReply::Answer{});
  }

 private:
  std::shared_ptr<HeadlessApp> app_;
  std::thread thread_;
};

class RunningApp {
 public:
  struct Options {
    std::vector<std::string> args;
    shell::headless::HeadlessOptions shell;
    std::filesystem::path root;  // folders of the program
  };

  explicit RunningApp(Options options) {
    options.shell.paths = paths_in(options.root);
    options.shell.runtime.worker_threads = 2;
    options.shell.runtime.blocking_threads = 2;
    RunOptions run;
    run.args = options.args;
    run.shell = std::make_shared<shell::headless::HeadlessShell>(options.shell);
    std::promise<std::shared_ptr<HeadlessApp>> built;
    auto built_future = built.get_future();
    run.on_built = [&built](const shell::AppHandle& app) {
      built.set_value(std::dynamic_pointer_cast<HeadlessApp>(app));
    };
    auto result = std::make_shared<std::promise<std::expected<int, std::string>>>();
    result_ = result->get_future();
    thread_ =
        std::thread([run = std::move(run), result]() mutable { result->set_value(run_app(std::move(run))); });
    if (built_future.wait_for(10s) == std::future_status::ready) app_ = built_future.get();
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  ~RunningApp() {
    // A restart request cannot be held back, so this ends the loop whatever runs.
    if (app_ && !ended()) app_->request_restart();
    if (thread_.joinable()) thread_.join();
  }

  HeadlessApp& app() { return *app_; }
  std::shared_ptr<HeadlessApp> handle() { return app_; }
  bool built() const { return app_ != nullptr; }
  bool wait_ready() {
    return app_ && eventually([&] { return app_->is_ready() || ended(); }, kStartDeadline);
  }
  bool ended() { return taken_.has_value() || result_.wait_for(0s) == std::future_status::ready; }
  // The loop's result, or none when it did not end within the deadline.
  std::optional<std::expected<int, std::string>> wait_end(std::chrono::milliseconds deadline = 10s) {
    if (result_.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    if (!taken_) taken_ = result_.get();
    return taken_;
  }

 private:
  std::shared_ptr<HeadlessApp> app_;
  std::future<std::expected<int, std::string>> result_;
  std::optional<std::expected<int, std::string>> taken_;
  std::thread thread_;
};

}  // namespace quorval::testing
