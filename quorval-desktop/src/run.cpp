#include "run.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "app/app_windows.h"
#include "app/command_dispatcher.h"
#include "app/oauth_state.h"
#include "app/tray.h"
#include "app/tray_state.h"
#include "app/window_material_state.h"
#include "audio/audio_state.h"
#include "chrome/chrome_state.h"
#include "chrome/chrome_transport_gate.h"
#include "chrome_extension/bridge_control.h"
#include "chrome_extension/bridge_state.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/extension_discovery.h"
#include "chrome_extension/extension_discovery_state.h"
#include "chrome_extension/native_host.h"
#include "config/app_context.h"
#include "config/service_setting.h"
#include "core/logging.h"
#include "core/private_file.h"
#include "core/sealed_token.h"
#include "core/tls.h"
#include "core/url.h"
#include "operator/journal_recovery.h"
#include "operator/journal_recovery_state.h"
#include "operator/lifecycle.h"
#include "operator/operator_state.h"
#include "shell/headless/headless_app.h"
#include "worker/stop_switch.h"
#include "worker/worker_state.h"
#include "worker_setup.h"

namespace quorval {
namespace {

auto log() {
  return core::logger("quorval_desktop_lib");
}

struct StartupJob {
  std::function<std::expected<shell::AppConfig, std::string>()> build;
  std::optional<std::expected<shell::AppConfig, std::string>> result;
};

void* startup_thread_main(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->result.emplace(std::unexpected(std::string(e.what())));
  }
  return nullptr;
}

// Runs the configuration build on a thread with an 8 MiB stack and waits for it. None when the
// thread cannot be created.
std::optional<std::expected<shell::AppConfig, std::string>> build_on_startup_thread(
    std::function<std::expected<shell::AppConfig, std::string>()> build) {
  StartupJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_t thread;
  bool created = pthread_attr_setstacksize(&attr, kStartupThreadStack) == 0 &&
                 pthread_create(&thread, &attr, startup_thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return std::nullopt;
  pthread_setname_np(thread, "quorval-genconf");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

std::shared_ptr<shell::Shell> default_shell() {
  return std::make_shared<shell::headless::HeadlessShell>();
}

}  // namespace

std::expected<shell::AppConfig, std::string> build_app_context() {
  // The configuration over the compiled-in web interface; the shell serves its pages from it.
  return app::app_shell_config();
}

std::expected<shell::AppConfig, std::string> build_app_context(const config::Settings& settings) {
  return app::app_shell_config(settings);
}

config::Settings choose_service_settings(const std::vector<std::string>& args) {
  std::vector<std::string> problems;
  std::optional<std::filesystem::path> settings_file;
  if (auto paths = shell::paths_from_environment(config::kIdentifier))
    settings_file = paths->config_dir / std::string(config::kSettingsFileName);
  auto request = config::service_request(args, settings_file, problems);
  auto settings = config::apply_service_request(config::product_settings(), request, problems);
  for (const auto& problem : problems) log()->error("{}", problem);
  if (settings.service_ca_pem) {
    // The address passed its check, so it parses.
    auto url = core::Url::parse(settings.service_base_url);
    auto installed = core::set_scoped_trust(
        core::ScopedTrust{url->host(), url->port_or_default(), *settings.service_ca_pem});
    if (!installed) {
      log()->error("The service's certificate authority is not used: {}", installed.error().message);
      settings.service_ca_pem.reset();
    }
  }
  if (settings.service_base_url != config::kServiceBaseUrl)
    log()->info("talking to the service at {}", settings.service_base_url);
  return settings;
}

std::expected<int, std::string> run_app(RunOptions options) {
  if (!options.shell) options.shell = default_shell();

  shell::AppBuilder builder;
  // 1. The plug-ins, in this order.
  builder.plugin(shell::LoggingPlugin{spdlog::level::info})
      .plugin(shell::OpenerPlugin{true})
      .plugin(shell::StorePlugin{})
      .plugin(shell::HttpPlugin{})
      .plugin(shell::NotificationPlugin{})
      .plugin(shell::SingleInstancePlugin{on_second_instance})
      .plugin(shell::UpdaterPlugin{})
      .plugin(shell::ProcessPlugin{})
      // The frame is the window manager's on Linux and never changes at run time: a state file from
      // a build that asked for no frame must not take it away again.
      .plugin(
          shell::WindowStatePlugin{shell::WindowStatePlugin::all & ~shell::WindowStatePlugin::decorations,
                                   {std::string(app::kScribeWidgetWindow), std::string(app::kTeachHudWindow)},
                                   ".window-state.json"})
      .plugin(shell::GlobalShortcutPlugin{})
      .plugin(shell::DialogPlugin{})
      .plugin(shell::AutostartPlugin{{"--background"}});

  // 2. The state objects, in this order.
  auto extension = std::make_shared<chrome_extension::ChromeExtensionState>();
  chrome_extension::ExtensionDiscoveryState::Options discovery;
  discovery.bridge = chrome_extension::make_bridge_control(
      extension, std::make_shared<chrome_extension::LinuxNativeHostPlatform>());
  // The one emergency stop of the program: every source goes through it, and the operator's input
  // is the first thing it stops, with or without a device worker.
  auto operator_state = std::make_shared<operator_::OperatorState>();
  auto stop_switch = std::make_shared<worker::StopSwitch>(
      [operator_state] { operator_::emergency_stop_operator(*operator_state); });
  builder.manage(std::make_shared<audio::AudioState>())
      .manage(std::make_shared<app::oauth::OauthState>())
      .manage(operator_state)
      .manage(stop_switch)
      .manage(std::make_shared<operator_::JournalRecoveryState>())
      .manage(std::make_shared<chrome::ChromeState>())
      .manage(std::make_shared<chrome::ChromeTransportGate>())
      .manage(extension)
      .manage(std::make_shared<chrome_extension::ExtensionDiscoveryState>(discovery))
      .manage(std::make_shared<worker::WorkerState>())
      .manage(std::make_shared<app::tray::TrayState>());

  // 3. The handlers.
  builder.on_window_event_handler(on_main_window_event)
      .setup_handler(setup_app)
      .invoke_handler(app::dispatch_command);
  // The page is served before the set-up's work, except at a launch at login: there the set-up
  // hides the main window before it is ever drawn.
  builder.setup_after_first_page = !is_background_launch(options.args);

  // 4. The configuration, built on a start-up thread of its own.
  if (!options.context_builder) {
    options.context_builder = [settings = choose_service_settings(options.args)] {
      return build_app_context(settings);
    };
  }
  auto context = build_on_startup_thread(std::move(options.context_builder));
  if (!context) return std::unexpected("unable to create thread with 8MiB stack");
  if (!*context) {
    std::fprintf(stderr, "building the generated configuration failed: %s\n", context->error().c_str());
    return 101;
  }

  // 5. The application.
  auto app = options.shell->build(std::move(builder), std::move(**context), std::move(options.args));
  if (!app) return std::unexpected("error while building the application: " + app.error());
  if (options.on_built) options.on_built(*app);
  // The certificate bundle is decoded beside the start-up, not on the main thread in the set-up.
  (void)(*app)->runtime().spawn_blocking([] { core::warm_system_tls_context(); });

  // 6. The event loop. The bridge's connection file names a port and a token that are dead once the
  // program ends, however the loop ends; a second start that handed over never wrote one.
  struct ConnectionFileRemover {
    std::shared_ptr<chrome_extension::ChromeExtensionState> extension;
    ~ConnectionFileRemover() {
      if (extension->bridge->connection_file_written.load())
        chrome_extension::remove_connection_file(chrome_extension::process_environment());
    }
  } remover{extension};
  return (*app)->run(on_run_event);
}

int run(int argc, char** argv, std::shared_ptr<shell::Shell> shell) {
  // Before anything is written: every file the program, the web engine's processes, GLib or a library
  // makes is this user's alone, whatever umask the session gave us. The session's own is kept for the
  // files the user saves where they choose.
  core::set_session_umask(::umask(077));
  log()->info("quorval-desktop {} starting", QUORVAL_VERSION);
  RunOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.shell = std::move(shell);
  auto code = run_app(std::move(options));
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 101;
  }
  return *code;
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::exit_requested && event.exit_request != nullptr) {
    on_exit_requested(app, *event.exit_request, event.exit_request->code());
  }
}

std::expected<void, std::string> setup_app(const shell::AppHandle& app) {
  // 1. Extension discovery runs for the life of the program; nothing keeps its handle. A connection
  // file left by a run that was killed goes before it.
  chrome_extension::remove_connection_file(chrome_extension::process_environment());
  app->runtime().spawn(chrome_extension::run_extension_discovery(app));
  // 2. The device worker; whatever happens inside, set-up goes on. The extension's stop reaches the
  // stop switch even when the worker cannot be built (the worker's hook replaces this one).
  if (auto stop = app->try_state<worker::StopSwitch>()) {
    if (auto bridge = app->try_state<chrome_extension::ChromeExtensionState>()) {
      chrome_extension::set_extension_stop_hook(*bridge->bridge,
                                                [stop] { stop->stop_now(worker::StopSource::chrome); });
    }
  }
  setup_worker(app);
  // 3. Launched at login: start in the tray.
  if (is_background_launch(app->args())) {
    if (auto main = app->get_window(app::kMainWindow)) (void)main->hide();
  }
  // 4. Journal recovery may wait for the OS keystore; set-up does not wait for it.
  app->runtime().spawn(recover_journal_until_ready(app));
  // 5. The tray; without it the program cannot be reached while its windows are hidden.
  if (auto tray = app::tray::create_tray_icon(app); !tray) return std::unexpected(tray.error());
  // 6. The window material.
  if (!app->manage(std::make_shared<app::window_material::WindowMaterialState>())) {
    shell::duplicate_state(app::window_material::WindowMaterialState::type_name);
  }
  // 7. The shortcut that brings the main window back.
  if (auto r = app->register_shortcut(std::string(kShowShortcut), on_show_shortcut); !r) {
    log()->warn("global shortcut registration failed: {}", r.error());
  }
  return {};
}

bool recover_journal_at_startup(const shell::AppHandle& app) {
  auto recovered = operator_::recover_journal_attempts(app);
  if (!recovered) {
    const bool waits = core::is_key_wait_text(recovered.error());
    log()->error("operator journal recovery failed: {}{}", recovered.error(),
                 waits ? "; it is tried again once the keyring can be read" : "");
    return waits;
  }
  if (!recovered->empty()) {
    log()->warn("recovered {} interrupted operator attempt(s) as uncertain", recovered->size());
  }
  return false;
}

boost::asio::awaitable<void> recover_journal_until_ready(shell::AppHandle app) {
  // A locked keyring holds the journal's key: recovery waits for it, never making a key of its own.
  const auto clock = app->runtime().shared_clock();
  for (core::Duration wait = std::chrono::seconds(5);;
       wait = std::min<core::Duration>(wait * 2, std::chrono::minutes(2))) {
    auto job = app->runtime().spawn_blocking([app] { return recover_journal_at_startup(app); });
    auto again = co_await job.join();
    if (!again || !*again) co_return;
    co_await clock->sleep_for(wait);
  }
}

void show_main_window(const shell::AppHandle& app) {
  auto main = app->get_window(app::kMainWindow);
  if (!main) return;
  // Each step is tried even when the one before failed.
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

void on_main_window_event(shell::Window& window, const shell::WindowEvent& event) {
  if (window.label() != app::kMainWindow) return;
  if (event.kind == shell::WindowEventKind::quit_requested) {
    // Ctrl+Q: the tray's Quit, asking first while work runs.
    if (event.app) app::tray::confirm_quit(event.app);
    return;
  }
  if (event.kind != shell::WindowEventKind::close_requested) return;
  // The window stays either way: hidden in the tray, or open until the quit has passed the exit hook
  // (a question while work runs, then the drain).
  if (event.prevent_close) event.prevent_close();
  if (event.app && !event.app->tray_host_present()) {
    // Nothing on this desktop shows the tray: a hidden window could never be brought back.
    app::tray::confirm_quit(event.app);
    return;
  }
  (void)window.hide();
  if (event.app) app::tray::say_hidden_to_tray_once(event.app);
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  show_main_window(app);
}

void on_show_shortcut(const shell::AppHandle& app, const std::string& /*shortcut*/,
                      const shell::ShortcutEvent& event) {
  if (event.state == shell::ShortcutState::pressed) show_main_window(app);
}

}  // namespace quorval
