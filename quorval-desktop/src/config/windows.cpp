#include "config/windows.h"

namespace quorval::config {
namespace {

// The scribe widget and the teach HUD share every flag: small, hidden floating panels that never
// take the focus or show in the taskbar; the page inside draws and drags them.
WindowConfig floating_panel(std::string label, std::string url, std::string title, double height) {
  WindowConfig w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = std::move(title);
  w.width = 320;
  w.height = height;
  w.visible = false;
  w.focus = false;
  w.center = false;
  w.maximized = false;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = true;
  w.visible_on_all_workspaces = true;
  w.skip_taskbar = true;
  return w;
}

}  // namespace

std::vector<WindowConfig> window_configs() {
  WindowConfig main;
  main.label = kMainWindowLabel;
  main.url = "index.html";
  main.title = "Quorval";
  main.width = 1320;
  main.height = 860;
  main.min_width = 980;
  main.min_height = 640;
  main.visible = true;
  main.focus = true;
  main.center = true;
  main.maximized = true;
  main.resizable = true;
  main.maximizable = true;
  main.minimizable = true;
  main.closable = true;
  main.decorations = false;
  main.transparent = true;
  main.shadow = true;
  main.background_color = Rgba{0, 0, 0, 0};
  main.theme = Theme::dark;

  std::vector<WindowConfig> windows;
  windows.push_back(std::move(main));
  windows.push_back(floating_panel(kScribeWidgetLabel, "index.html?widget=1", "Quorval Scribe", 64));
  windows.push_back(floating_panel(kTeachHudLabel, "index.html?widget=teach", "Quorval is learning", 156));
  return windows;
}

}  // namespace quorval::config
