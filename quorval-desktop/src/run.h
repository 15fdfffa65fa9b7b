#pragma once

// The program's spine: from the entry point to the running event loop, and the behaviour of the
// main window (closing hides it; a second start, the tray and the shortcut bring it back).
// Log target: quorval_desktop_lib.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"

#include "shell/app.h"

namespace quorval {

inline constexpr std::string_view kShowShortcut = "CmdOrCtrl+Shift+M";
inline constexpr std::size_t kStartupThreadStack = 8388608;

struct RunOptions {
  std::vector<std::string> args;  // the process's arguments without the program name
  std::shared_ptr<shell::Shell> shell;
  // Called once the application is built, before its loop runs (signal handling, tests).
  std::function<void(const shell::AppHandle&)> on_built;
  // Builds the configuration on the start-up thread; empty: build_app_context with the service that
  // `args` and the settings file choose (see config/service_setting.h).
  std::function<std::expected<shell::AppConfig, std::string>()> context_builder;
};

// The library entry: runs the program and returns the process's exit code. A fatal start-up error
// is written to standard error and gives 101. `shell` null: the headless shell.
int run(int argc, char** argv, std::shared_ptr<shell::Shell> shell = nullptr);

// The same with explicit options; the fatal error text instead of writing it.
std::expected<int, std::string> run_app(RunOptions options);

// The body of the start-up thread: the configuration the shell is built from.
std::expected<shell::AppConfig, std::string> build_app_context();
std::expected<shell::AppConfig, std::string> build_app_context(const config::Settings& settings);

// The product settings with the service that the command line or the settings file in the
// program's configuration folder names. Every refusal is one error line in the log; the scoped trust
// of the service's own authority is installed for the process.
config::Settings choose_service_settings(const std::vector<std::string>& args);

std::expected<void, std::string> setup_app(const shell::AppHandle& app);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);
void on_main_window_event(shell::Window& window, const shell::WindowEvent& event);
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);
void on_show_shortcut(const shell::AppHandle& app, const std::string& shortcut,
                      const shell::ShortcutEvent& event);
void show_main_window(const shell::AppHandle& app);
// One recovery run; true when it failed only because the journal's key cannot be had now.
bool recover_journal_at_startup(const shell::AppHandle& app);
// Runs recovery at start-up, again with back-off while the keyring is locked or unreachable.
boost::asio::awaitable<void> recover_journal_until_ready(shell::AppHandle app);

}  // namespace quorval
