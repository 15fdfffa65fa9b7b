#pragma once

// The state of the window material: registered empty by the set-up step, filled by the first
// `window_material` call and never changed after.
//
// Fixed after construction: the window system. Guarded by `mutex`: the outcome. A std::mutex is
// never left broken by a failed holder, so it is always usable.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/window_system.h"

namespace quorval::app::window_material {

enum class WindowMaterial { mica, vibrancy, none };

struct WindowMaterialState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::window_material::WindowMaterialState";

  explicit WindowMaterialState(std::shared_ptr<WindowSystem> system = platform_window_system())
      : window_system(std::move(system)) {}

  const std::shared_ptr<WindowSystem> window_system;

  std::mutex mutex;
  std::optional<WindowMaterial> outcome;  // guarded by mutex; empty until the first call finished
};

}  // namespace quorval::app::window_material
