#include "shell/window_state.h"

#include <algorithm>

#include "core/private_file.h"

namespace quorval::shell {
namespace {
const std::string kWindowStateLogTarget = "quorval_desktop_lib::shell::window_state";
}  // namespace

std::expected<WindowStates, std::string> load_window_states(const std::filesystem::path& file) {
  // Each problem with the file has been logged by the time this gives the defaults.
  auto text = core::load_state_text(file, "window state", kWindowStateLogTarget);
  if (!text) return WindowStates{};
  auto states = core::read_json_text<WindowStates>(*text);
  if (!states) {
    core::set_aside_unparsable_state(file, "window state", kWindowStateLogTarget);
    return WindowStates{};
  }
  return std::move(*states);
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                    const WindowStates& states) {
  auto text = core::write_json(states);
  if (!text) return std::unexpected(text.error().message);
  return core::write_state_file(file, *text);
}

bool is_window_state_excluded(const WindowStatePlugin& plugin, std::string_view label) {
  return std::ranges::find(plugin.denylist, label) != plugin.denylist.end();
}

WindowPlacement place_window(const WindowConfig& config, const WindowState* recorded, std::uint32_t flags) {
  WindowPlacement p;
  p.width = config.width;
  p.height = config.height;
  p.visible = config.visible;
  p.decorated = config.decorations;
  p.maximized = config.maximized;
  if (recorded == nullptr) return p;
  if ((flags & WindowStatePlugin::size) && recorded->width > 0 && recorded->height > 0) {
    p.width = recorded->width;
    p.height = recorded->height;
  }
  if (flags & WindowStatePlugin::position) {
    p.x = recorded->x;
    p.y = recorded->y;
  }
  if (flags & WindowStatePlugin::maximized) p.maximized = recorded->maximized;
  if (flags & WindowStatePlugin::decorations) p.decorated = recorded->decorated;
  if (flags & WindowStatePlugin::fullscreen) p.fullscreen = recorded->fullscreen;
  // Visibility is only ever restored upwards (see the header).
  if ((flags & WindowStatePlugin::visible) && recorded->visible) p.visible = true;
  return p;
}

}  // namespace quorval::shell
