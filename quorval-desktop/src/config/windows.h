#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorval::config {

enum class Theme { light, dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// The starting state of one window, keyed as the shell's window configuration. Keys that only
// other platforms' shells read (macOS traffic lights, scenes, activities…) are not carried; the
// ones kept here without a value mean "none" or the shell's default.
struct WindowConfig {
  std::string label;
  std::string url;  // page of the embedded assets
  std::string title;
  double width = 0;  // inner size, logical pixels
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool center = false;
  bool maximized = false;
  bool fullscreen = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  std::optional<Rgba> background_color;
  std::optional<Theme> theme;  // none follows the system
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  bool general_autofill_enabled = true;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> parent;
  std::optional<std::string> data_directory;
  std::optional<std::string> additional_browser_args;
  std::optional<bool> devtools;
  std::optional<bool> background_throttling;
  std::optional<std::string> proxy_url;

  bool operator==(const WindowConfig&) const = default;
};

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kScribeWidgetLabel = "scribe-widget";
inline constexpr const char* kTeachHudLabel = "teach-hud";

// The three windows in the order the shell creates them: main, scribe widget, teach HUD.
std::vector<WindowConfig> window_configs();

}  // namespace quorval::config
