#pragma once

// What every shell adapter does the same way around its own event loop: finding the folders, the
// launch-at-login entry, the single-instance claim, the recorded window states, the stores, the exit
// request and the restart. Each adapter passes its own logger so its messages keep their target.

#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/bus_instance.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"

namespace quorval::shell {

template <class P>
const P* find_plugin(const std::vector<Plugin>& plugins) {
  for (const auto& p : plugins) {
    if (const auto* found = std::get_if<P>(&p)) return found;
  }
  return nullptr;
}

// The given folders, else those of the environment; none when unknown (the program still runs, and
// what needs the folders reports that they are unknown).
AppPaths resolve_app_paths(const std::optional<AppPaths>& given, const std::string& identifier,
                           spdlog::logger& log);

// The launch-at-login entry for `exe` (empty: this process's program) with the autostart plug-in's
// arguments.
std::unique_ptr<Autostart> make_autostart(const std::vector<Plugin>& plugins, const AppConfig& config,
                                          const AppPaths& paths, std::filesystem::path exe);

// What the first instance holds while it runs: its name on the session bus and its socket, either
// or both (a later start finds it by whichever it can use).
struct InstanceHold {
  std::unique_ptr<BusInstanceName> bus;
  std::unique_ptr<SingleInstanceListener> socket;
  std::unique_ptr<DataFolderLock> data;  // the data folder's one writer, held whenever this start runs
};

struct InstanceClaim {
  InstanceHold hold;        // empty: not claimed (no plug-in)
  bool secondary = false;   // another instance runs and took this start
  // Why this start ends instead of running: another instance runs but cannot be reached, or there is
  // no way to make sure this one is the only one.
  std::optional<std::string> unreachable;
};

// Claims the single instance when the plug-in asks for it: the name on the session bus and the
// socket in the user's private folder. A later start's message reaches the plug-in's callback on
// `app`'s main thread, its activation token first to the app.
InstanceClaim claim_single_instance(const std::weak_ptr<App>& app, const std::vector<Plugin>& plugins,
                                    const AppPaths& paths, const std::string& identifier,
                                    const std::vector<std::string>& args, spdlog::logger& log);

// The recorded window states when the window-state plug-in keeps them; empty otherwise.
WindowStates load_recorded_states(const WindowStatePlugin* plugin, const AppPaths& paths,
                                  spdlog::logger& log);

// Where window `config` opens, from its recorded state unless the plug-in excludes it.
WindowPlacement initial_placement(const WindowConfig& config, const WindowStatePlugin* plugin,
                                  const WindowStates& recorded);

void store_recorded_states(const WindowStatePlugin& plugin, const AppPaths& paths, const WindowStates& states,
                           spdlog::logger& log);

// One store per file name in the data folder, shared by every caller (any thread).
class StoreCache {
 public:
  std::shared_ptr<KeyValueStore> get(const std::filesystem::path& data_dir, std::string file_name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> stores_;  // guarded by mutex_
};

// Offers the exit request to the run-event handler; true when the handler prevented it.
bool offer_exit_request(const AppHandle& app, const RunEventHandler& on_run_event,
                        std::optional<std::int32_t> code, spdlog::logger& log);

// Stops the program's runtime at the end of the event loop: its tasks are aborted and its blocking
// jobs joined.
void end_runtime(core::Runtime& runtime);

// Suspended tasks hold copies of the application handle and are freed only with the runtime's
// io_context: dropping it breaks that cycle. Work handed to the runtime after this never runs.
void replace_with_idle_runtime(std::unique_ptr<core::Runtime>& runtime);

// Lets go of everything the program handed the shell, so nothing it holds outlives the loop.
void release_program(AppBuilder& builder, RunEventHandler& on_run_event, StateRegistry& registry);

// Replaces this process with its program, started again with `args`; returns only on failure (logged).
void reexec_self(const std::vector<std::string>& args, spdlog::logger& log);

}  // namespace quorval::shell
