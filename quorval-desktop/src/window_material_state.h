#pragma once

// The state of the window material: registered empty by the set-up step.

#include <mutex>
#include <string_view>

namespace quorval::window_material {

struct WindowMaterialState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::window_material::WindowMaterialState";

  std::mutex mutex;
};

}  // namespace quorval::window_material
