#pragma once

// The shell's view of the program's configuration: identity and the three windows, taken from the
// embedded configuration (config::app_context).

#include "config/settings.h"
#include "config/windows.h"
#include "shell/app.h"

namespace quorval::app {

inline constexpr std::string_view kMainWindow = config::kMainWindowLabel;
inline constexpr std::string_view kScribeWidgetWindow = config::kScribeWidgetLabel;
inline constexpr std::string_view kTeachHudWindow = config::kTeachHudLabel;
// The recording's state, from the main window's page to the scribe widget's.
inline constexpr std::string_view kScribeStateEvent = "scribe:state";

// A window of the configuration as the shell creates it.
shell::WindowConfig shell_window_config(const config::WindowConfig& window);

// The shell configuration of `context`, which it keeps for the shell to serve its pages with.
shell::AppConfig shell_app_config(std::shared_ptr<const config::AppContext> context);

// The same from the program's own context over the compiled-in assets.
shell::AppConfig app_shell_config();
// The same with other settings (the service chosen at start-up).
shell::AppConfig app_shell_config(const config::Settings& settings);

}  // namespace quorval::app
