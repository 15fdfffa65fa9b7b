#pragma once

// Window-state persistence: the recorded size, position and flags of each window, kept in one JSON
// file (".window-state.json") whose keys are window labels, and the rule that applies a recorded
// state to a window being created. Shared by every shell adapter; plain functions, no state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_record.h"
#include "shell/app.h"

namespace quorval::shell {

struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

inline auto describe_json(std::type_identity<WindowState>) {
  using core::required_field;
  return core::json_record<WindowState>(
      "WindowState", required_field("width", &WindowState::width),
      required_field("height", &WindowState::height), required_field("x", &WindowState::x),
      required_field("y", &WindowState::y), required_field("prev_x", &WindowState::prev_x),
      required_field("prev_y", &WindowState::prev_y), required_field("maximized", &WindowState::maximized),
      required_field("visible", &WindowState::visible), required_field("decorated", &WindowState::decorated),
      required_field("fullscreen", &WindowState::fullscreen));
}

using WindowStates = std::map<std::string, WindowState>;

// The recorded states; a missing file gives none, and so does a file that cannot be used (a link, too
// large, empty or unparsable: logged, and kept aside unless it is a link). The error is kept for
// callers; every problem today ends in the defaults.
std::expected<WindowStates, std::string> load_window_states(const std::filesystem::path& file);
// Replaces the file through a temporary file beside it (0600; a link in its place is refused).
std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                    const WindowStates& states);

bool is_window_state_excluded(const WindowStatePlugin& plugin, std::string_view label);

// How a window is created: the configuration with the recorded state applied for the kinds the
// plug-in keeps.
struct WindowPlacement {
  double width = 0;
  double height = 0;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

// A recorded state never hides a window: a program quit while its main window was hidden (from the
// tray) must open that window again on its next ordinary start. Only the start-up itself hides it.
WindowPlacement place_window(const WindowConfig& config, const WindowState* recorded, std::uint32_t flags);

}  // namespace quorval::shell
