#include "shell/app_support.h"

#include "core/credential_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/private_file.h"
#include "shell/json_store.h"
#include "shell/xdg_autostart.h"

namespace quorval::shell {

namespace {

// The data and configuration folders hold the journal, the ledger and the state files: only this user
// may enter them, and whatever an older build or a wide umask left readable is tightened now. A
// folder that is a link or someone else's is not used at all.
void secure_app_folder(std::filesystem::path& folder, spdlog::logger& log) {
  if (folder.empty()) return;
  if (auto made = core::ensure_private_folder(folder); !made) {
    log.warn("The application folder cannot be used: {}.", made.error());
    folder.clear();
    return;
  }
  core::tighten_private_files_in(folder);
}

}  // namespace

AppPaths resolve_app_paths(const std::optional<AppPaths>& given, const std::string& identifier,
                           spdlog::logger& log) {
  AppPaths paths;
  if (given) {
    paths = *given;
  } else if (auto found = paths_from_environment(identifier)) {
    paths = std::move(*found);
  } else {
    log.warn("application folders unknown: {}", found.error());
    return {};
  }
  secure_app_folder(paths.data_dir, log);
  secure_app_folder(paths.config_dir, log);
  return paths;
}

std::unique_ptr<Autostart> make_autostart(const std::vector<Plugin>& plugins, const AppConfig& config,
                                          const AppPaths& paths, std::filesystem::path exe) {
  std::vector<std::string> autostart_args;
  if (const auto* p = find_plugin<AutostartPlugin>(plugins)) autostart_args = p->args;
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  return std::make_unique<XdgAutostart>(
      paths.config_dir.empty() ? std::filesystem::path() : paths.config_dir.parent_path() / "autostart",
      config.identifier, config.product_name, exe, std::move(autostart_args));
}

InstanceClaim claim_single_instance(const std::weak_ptr<App>& app, const std::vector<Plugin>& plugins,
                                    const AppPaths& paths, const std::string& identifier,
                                    const std::vector<std::string>& args, spdlog::logger& log) {
  const auto* plugin = find_plugin<SingleInstancePlugin>(plugins);
  if (plugin == nullptr) return {};
  std::error_code ec;
  InstanceMessage message{args, std::filesystem::current_path(ec).string(), {}};
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = std::getenv(name);
    if (token && *token && message.activation_token.empty()) message.activation_token = token;
  }
  auto callback = plugin->on_second_instance;
  auto deliver = [weak = app, callback](InstanceMessage m) {
    auto running = weak.lock();
    if (!running || !callback) return;
    running->post_main([weak, callback, m = std::move(m)]() mutable {
      auto a = weak.lock();
      if (!a) return;
      if (!m.activation_token.empty()) a->use_activation_token(std::move(m.activation_token));
      callback(a, std::move(m.args), std::move(m.cwd));
    });
  };
  auto unreachable = [&](const std::string& reason) {
    std::string sentence = "Quorval is already running but could not be reached (" + reason +
                           "); this start ends instead of running a second copy.";
    log.error("{}", sentence);
    return InstanceClaim{{}, false, std::move(sentence)};
  };

  // The session bus first: a name there is the user's alone. The socket as well, for a start that
  // has no bus (or a bus that does not answer) to find this one.
  InstanceHold hold;
  std::string bus_why = "no session bus";
  if (!paths.session_bus.empty()) {
    auto named = BusInstanceName::acquire(paths.session_bus, identifier, message, deliver,
                                          std::chrono::milliseconds(3000));
    if (!named) {
      bus_why = named.error();
      log.warn("single instance on the session bus unavailable: {}", bus_why);
    } else if (std::holds_alternative<SingleInstanceListener::Secondary>(*named)) {
      return {{}, true, {}};
    } else if (const auto* u = std::get_if<SingleInstanceListener::Unreachable>(&*named)) {
      return unreachable(u->reason);
    } else {
      hold.bus = std::move(std::get<std::unique_ptr<BusInstanceName>>(*named));
    }
  }
  std::string socket_why;
  if (auto socket = single_instance_socket(paths.runtime_dir, paths.data_dir, identifier)) {
    auto outcome = SingleInstanceListener::acquire(*socket, message, deliver);
    if (!outcome) {
      socket_why = outcome.error();
    } else if (std::holds_alternative<SingleInstanceListener::Secondary>(*outcome)) {
      return {{}, true, {}};
    } else if (const auto* u = std::get_if<SingleInstanceListener::Unreachable>(&*outcome)) {
      return unreachable(u->reason);
    } else {
      hold.socket = std::move(std::get<std::unique_ptr<SingleInstanceListener>>(*outcome));
    }
  } else {
    socket_why = socket.error();
  }
  if (!hold.socket) log.warn("single-instance socket unavailable: {}", socket_why);
  if (!hold.bus && !hold.socket) {
    // Two copies on the same data would each sign in and each write it: not run at all instead.
    std::string sentence = "Quorval cannot make sure it runs only once for this user (" + bus_why + "; " +
                           socket_why + "), so this start ends instead of risking a second copy.";
    log.error("{}", sentence);
    return {{}, false, std::move(sentence)};
  }
  // The bus and the socket find a copy started in the same kind of session; the data folder's lock
  // finds any copy on this data (one started from su, ssh or cron, without a bus or runtime folder).
  auto data = DataFolderLock::acquire(paths.data_dir);
  if (!data) {
    std::string sentence =
        data.error().refusal == DataFolderLock::Refusal::held
            ? std::string("Quorval is already running on this data folder in another session; this start ends "
                          "instead of running a second copy.")
            : "Quorval cannot make sure it runs only once for this user (" + data.error().reason +
                  "), so this start ends instead of risking a second copy.";
    log.error("{}", sentence);
    return {{}, false, std::move(sentence)};
  }
  hold.data = std::move(*data);
  return {std::move(hold), false, {}};
}

WindowStates load_recorded_states(const WindowStatePlugin* plugin, const AppPaths& paths,
                                  spdlog::logger& log) {
  if (plugin == nullptr || paths.config_dir.empty()) return {};
  auto loaded = load_window_states(paths.config_dir / plugin->file_name);
  if (loaded) return std::move(*loaded);
  log.warn("window state not restored: {}", loaded.error());
  return {};
}

WindowPlacement initial_placement(const WindowConfig& config, const WindowStatePlugin* plugin,
                                  const WindowStates& recorded) {
  const WindowState* state = nullptr;
  if (plugin != nullptr && !is_window_state_excluded(*plugin, config.label)) {
    if (auto it = recorded.find(config.label); it != recorded.end()) state = &it->second;
  }
  return place_window(config, state, plugin ? plugin->flags : 0);
}

void store_recorded_states(const WindowStatePlugin& plugin, const AppPaths& paths, const WindowStates& states,
                           spdlog::logger& log) {
  if (auto saved = save_window_states(paths.config_dir / plugin.file_name, states); !saved) {
    log.warn("window state not saved: {}", saved.error());
  }
}

std::shared_ptr<KeyValueStore> StoreCache::get(const std::filesystem::path& data_dir, std::string file_name) {
  std::lock_guard lock(mutex_);
  auto it = stores_.find(file_name);
  if (it != stores_.end()) return it->second;
  auto s = std::make_shared<JsonFileStore>(data_dir / file_name);
  stores_.emplace(std::move(file_name), s);
  return s;
}

bool offer_exit_request(const AppHandle& app, const RunEventHandler& on_run_event,
                        std::optional<std::int32_t> code, spdlog::logger& log) {
  ExitRequest request(code);
  RunEvent event{RunEvent::Kind::exit_requested, &request};
  if (on_run_event) on_run_event(app, event);
  bool prevented = request.prevented();
  log.info("exit request {}: {}", code ? std::to_string(*code) : std::string("without code"),
           prevented ? "prevented" : "passes");
  return prevented;
}

void end_runtime(core::Runtime& runtime) {
  // The runtime waits for its blocking jobs; a credential call must not hold the exit for a keyring
  // that does not answer.
  core::CredentialCallsAtExit credential_calls;
  runtime.shutdown();
}

void replace_with_idle_runtime(std::unique_ptr<core::Runtime>& runtime) {
  auto ended = std::move(runtime);
  core::Runtime::Options idle;
  idle.worker_threads = 1;
  idle.blocking_threads = 1;
  runtime = std::make_unique<core::Runtime>(idle);
  runtime->shutdown();
}

void release_program(AppBuilder& builder, RunEventHandler& on_run_event, StateRegistry& registry) {
  on_run_event = nullptr;
  builder.setup = nullptr;
  builder.command_handler = nullptr;
  builder.on_window_event = nullptr;
  builder.plugins.clear();
  registry.clear();
}

void reexec_self(const std::vector<std::string>& args, spdlog::logger& log) {
  std::vector<std::string> argv_store;
  std::error_code ec;
  argv_store.push_back(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv_store[0].c_str(), argv.data());
  log.error("restart failed: {}", std::strerror(errno));
}

}  // namespace quorval::shell
