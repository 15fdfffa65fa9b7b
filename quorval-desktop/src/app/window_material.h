#pragma once

// Body of the window material command: the Mica backdrop behind the calling window, decided once
// per run by the first call. Log target: quorval_desktop_lib::window_material.

#include <cstdint>
#include <string_view>

#include "app/window_material_state.h"
#include "core/command_result.h"
#include "shell/app.h"

namespace quorval::app::window_material {

inline constexpr std::uint32_t kDwmUseImmersiveDarkMode = 20;
inline constexpr std::uint32_t kDwmSystemBackdropType = 38;
inline constexpr std::uint32_t kDwmBackdropMainWindow = 2;
// The attribute Windows 11 builds before 22523 read for Mica.
inline constexpr std::uint32_t kDwmMicaEffect = 1029;
inline constexpr std::uint32_t kFirstWindows11Build = 22000;
inline constexpr std::uint32_t kFirstBackdropTypeBuild = 22523;

// "mica", "vibrancy" or "none".
std::string_view material_word(WindowMaterial material);

// Answers "mica" or "none"; never fails. Only the first call touches a window.
core::CommandResult window_material(const shell::WindowHandle& window, WindowMaterialState& state);

}  // namespace quorval::app::window_material
