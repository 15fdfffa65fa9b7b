#pragma once

// The part of an `App` that both shell adapters hold the same way: what the program handed over
// (builder, configuration, arguments, folders, state registry), the runtime, the single-instance
// claim, launch at login, the stores, the recorded window states and the trays.

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "shell/app.h"
#include "shell/app_support.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"

namespace quorval::shell {

template <class TrayT>
class ShellApp : public App {
 public:
  const AppConfig& config() const override { return config_; }
  const AppPaths& paths() const override { return paths_; }
  const std::vector<std::string>& args() const override { return args_; }
  core::Runtime& runtime() override { return *runtime_; }
  StateRegistry& states() override { return *registry_; }
  const StateRegistry& states() const override { return *registry_; }
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override { return find_tray(id); }
  std::shared_ptr<KeyValueStore> store(std::string file_name) override {
    return stores_.get(paths_.data_dir, std::move(file_name));
  }
  Autostart& autostart() override { return *autostart_; }
  bool is_secondary() const { return secondary_; }

 protected:
  ShellApp(AppBuilder builder, AppConfig config, std::vector<std::string> args, AppPaths paths,
           const core::Runtime::Options& runtime, const std::filesystem::path& exe)
      : builder_(std::move(builder)),
        config_(std::move(config)),
        args_(std::move(args)),
        paths_(std::move(paths)),
        registry_(builder_.registry),
        runtime_(std::make_unique<core::Runtime>(runtime)),
        autostart_(make_autostart(builder_.plugins, config_, paths_, exe)) {}

  // Called first thing by the adapter's destructor, while its own members still stand: the tasks
  // that the runtime ends may still reach them.
  void end_base() {
    instance_ = {};
    runtime_->shutdown();
  }

  void start_single_instance(spdlog::logger& log) {
    auto claim =
        claim_single_instance(weak_from_this(), builder_.plugins, paths_, config_.identifier, args_, log);
    instance_ = std::move(claim.hold);
    secondary_ = claim.secondary;
    unreachable_ = std::move(claim.unreachable);
  }

  const WindowStatePlugin* window_state_plugin() const {
    return find_plugin<WindowStatePlugin>(builder_.plugins);
  }

  void add_tray(std::shared_ptr<TrayT> tray) {
    std::lock_guard lock(tray_mutex_);
    trays_.push_back(std::move(tray));
  }
  std::shared_ptr<TrayT> find_tray(std::string_view id) {
    std::lock_guard lock(tray_mutex_);
    for (const auto& t : trays_) {
      if (t->id() == id) return t;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<TrayT>> take_trays() {
    std::lock_guard lock(tray_mutex_);
    return std::exchange(trays_, {});
  }

  // Fixed after construction (the single-instance claim: set once before the loop runs).
  AppBuilder builder_;
  const AppConfig config_;
  const std::vector<std::string> args_;
  const AppPaths paths_;
  std::shared_ptr<StateRegistry> registry_;
  std::unique_ptr<core::Runtime> runtime_;
  InstanceHold instance_;
  bool secondary_ = false;
  std::optional<std::string> unreachable_;  // the running instance exists but did not answer
  std::unique_ptr<Autostart> autostart_;
  StoreCache stores_;
  WindowStates recorded_states_;

 private:
  std::mutex tray_mutex_;
  std::vector<std::shared_ptr<TrayT>> trays_;  // guarded by tray_mutex_
};

}  // namespace quorval::shell
