#include "shell/window_state.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quorval::shell {

std::expected<WindowStates, std::string> load_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return WindowStates{};
    return std::unexpected("cannot open " + file.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto states = core::read_json_text<WindowStates>(text.str());
  if (!states) return std::unexpected(file.string() + ": " + states.error().message);
  return std::move(*states);
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                    const WindowStates& states) {
  auto text = core::write_json(states);
  if (!text) return std::unexpected(text.error().message);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
  auto temp = file;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << *text;
    out.flush();
    if (!out) return std::unexpected("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) return std::unexpected("cannot replace " + file.string() + ": " + ec.message());
  return {};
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
