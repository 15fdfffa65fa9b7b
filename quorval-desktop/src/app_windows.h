#pragma once

// The shell's view of the program's configuration: identity and the three windows. Until the
// embedded configuration is wired in, this is the least of it the start-up needs.

#include "shell/app.h"

namespace quorval {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kScribeWidgetWindow = "scribe-widget";
inline constexpr std::string_view kTeachHudWindow = "teach-hud";

shell::AppConfig app_shell_config();

}  // namespace quorval
