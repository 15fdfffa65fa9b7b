#pragma once

// A headless application with the dispatcher, chosen state objects and the tray, on a fake clock:
// its loop runs on a thread of the fixture, and time moves only when the test advances it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app_windows.h"
#include "app/command_dispatcher.h"
#include "app/tray.h"
#include "app/tray_state.h"
#include "audio/audio_state.h"
#include "audio/fake_backend.h"
#include "core/clock.h"
#include "core/json_reader.h"
#include "shell/headless/headless_app.h"
#include "spine_fixture.h"
#include "worker/worker_state.h"

namespace quorval::testing {

class ShellApp {
 public:
  // `more` manages further state objects.
  explicit ShellApp(std::function<void(shell::AppBuilder&)> more = {}) {
    shell::AppBuilder b;
    if (more) more(b);
    b.manage(std::make_shared<worker::WorkerState>());
    b.manage(std::make_shared<app::tray::TrayState>());
    b.manage(audio_);
    b.invoke_handler(app::dispatch_command);
    b.setup_handler(app::tray::create_tray_icon);
    program_ = std::make_unique<HeadlessProgram>(std::move(b), dir_.path(), clock_);
    app_ = program_->app();
  }
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  shell::headless::HeadlessApp& app() { return *app_; }
  shell::AppHandle handle() { return app_; }
  core::ManualClock& clock() { return *clock_; }
  audio::AudioState& audio() { return *audio_; }

  shell::headless::RecordedReply::Answer call(const std::string& name, std::string_view args) {
    return program_->call(name, args);
  }

 private:
  TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<audio::AudioState> audio_ =
      std::make_shared<audio::AudioState>(std::make_shared<audio::FakeLoopbackBackend>());
  std::unique_ptr<HeadlessProgram> program_;
  std::shared_ptr<shell::headless::HeadlessApp> app_;
};

}  // namespace quorval::testing
