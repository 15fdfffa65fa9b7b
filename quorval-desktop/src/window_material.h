#pragma once

// Body of the window material command.

#include "command_result.h"
#include "shell/app.h"
#include "window_material_state.h"

namespace quorval::window_material {

CommandResult window_material(const shell::WindowHandle& window, WindowMaterialState& state);

}  // namespace quorval::window_material
