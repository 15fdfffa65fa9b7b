#pragma once

// The desktop shell on GTK 3 and WebKitGTK 4.1: real windows whose web views show the embedded pages
// from the program's own URI scheme under the configured content-security policy. Pages reach the
// program only through the runtime object injected into them and WebKit's script-message channel;
// every call is checked against the permission authority before it runs.
//
// The thread that calls App::run owns GTK: it runs the GLib main loop and every handler. Other
// threads hand work to it (post_main) and, where they need an answer, wait for it with a time-out.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/stream_window.h"

namespace quorval::shell::gtk {

// What follows a crash of a window's page process: a reload of the window's own page after a wait
// that doubles while crashes keep coming, until `limit` crashes within `window` end the reloads.
struct CrashPolicy {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{60000};
  std::chrono::milliseconds memory{600000};  // crashes older than this no longer lengthen the wait
  std::chrono::milliseconds window{60000};
  int limit = 3;
};

struct GtkOptions {
  std::optional<AppPaths> paths;  // none: from the environment
  core::Runtime::Options runtime;
  bool reexec_on_restart = false;  // a real process starts itself again after a restart request
  bool exit_on_signals = false;    // SIGINT and SIGTERM request the exit with code 0
  std::filesystem::path exe;       // the program (launch at login); empty: /proc/self/exe
  CrashPolicy crash_policy;
  PageStreamLimits page_stream;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkOptions options = {}) : options_(std::move(options)) {}
  // Fails when the configuration carries no application context (assets, policy, authority).
  std::expected<AppHandle, std::string> build(AppBuilder builder, AppConfig config,
                                              std::vector<std::string> args) override;

 private:
  GtkOptions options_;
};

// Opens an address of the schemes links may use (http, https, mailto, tel) with the desktop's default
// handler for its scheme; any other is refused ("Not allowed to open url ...").
std::expected<void, std::string> open_with_system_handler(const std::string& url);

// Whether the environment names a display the shell could open.
bool display_available();

// The flag WebKitWebDriver starts its browser with. Only then may an automation session drive the main
// window's page; it is meant for the acceptance suite on a test machine, never for everyday use.
inline constexpr std::string_view kAutomationFlag = "--automation";
bool automation_requested(const std::vector<std::string>& args);

// Call before any thread starts (it edits the environment). The web engine opens its remote inspector
// on the address WEBKIT_INSPECTOR_SERVER names in any program that uses it, and serves the inspector
// over HTTP where WEBKIT_INSPECTOR_HTTP_SERVER names one. Without the automation flag both are removed,
// so no port opens; with it only the driver's port may open, and only on loopback: an error when the
// address is missing or names anything else. The HTTP inspector is never wanted.
std::expected<void, std::string> prepare_inspector_environment(const std::vector<std::string>& args);

// For tests in the same process: runs `body` as the body of an async JavaScript function in the page
// of window `label` and gives its result as JSON text ("null" for undefined), or the error. Never
// reachable from outside the process.
std::expected<std::string, std::string> evaluate_in_window(const AppHandle& app, std::string_view label,
                                                           std::string body,
                                                           std::chrono::milliseconds timeout);

// For tests in the same process: the sentence window `label` shows in place of its page (empty when it
// shows its page), or the error.
std::expected<std::string, std::string> window_notice(const AppHandle& app, std::string_view label,
                                                      std::chrono::milliseconds timeout);

// For tests in the same process: how window `label` delivers to its page now.
struct WindowDelivery {
  bool stream_open = false;   // the current document's message stream
  std::size_t by_script = 0;  // messages delivered by a script since the window was made
};
std::expected<WindowDelivery, std::string> window_delivery(const AppHandle& app, std::string_view label,
                                                           std::chrono::milliseconds timeout);

}  // namespace quorval::shell::gtk
