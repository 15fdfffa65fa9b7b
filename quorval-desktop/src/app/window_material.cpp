#include "app/window_material.h"

#include <expected>
#include <string>

#include "core/logging.h"

namespace quorval::app::window_material {
namespace {

std::expected<void, std::string> apply_mica(shell::Window* window, WindowSystem& system) {
  if (window == nullptr) return std::unexpected("no native handle");
  auto native = system.native_window(*window);
  if (!native) return std::unexpected(native.error());
  system.set_window_attribute(*native, kDwmUseImmersiveDarkMode, 1);
  auto build = system.windows_build();
  if (!build) return std::unexpected("not a Windows window");
  if (*build >= kFirstBackdropTypeBuild) {
    system.set_window_attribute(*native, kDwmSystemBackdropType, kDwmBackdropMainWindow);
  } else if (*build >= kFirstWindows11Build) {
    system.set_window_attribute(*native, kDwmMicaEffect, 1);
  } else {
    return std::unexpected("Windows build " + std::to_string(*build) + " is before Windows 11");
  }
  return {};
}

class LinuxWindowSystem final : public WindowSystem {
 public:
  std::expected<NativeWindow, std::string> native_window(shell::Window&) override {
    return std::unexpected("not a Windows window");
  }
  std::optional<std::uint32_t> windows_build() override { return std::nullopt; }
  void set_window_attribute(NativeWindow, std::uint32_t, std::uint32_t) override {}
};

}  // namespace

std::shared_ptr<WindowSystem> platform_window_system() {
  return std::make_shared<LinuxWindowSystem>();
}

std::string_view material_word(WindowMaterial material) {
  switch (material) {
    case WindowMaterial::mica:
      return "mica";
    case WindowMaterial::vibrancy:
      return "vibrancy";
    case WindowMaterial::none:
      break;
  }
  return "none";
}

core::CommandResult window_material(const shell::WindowHandle& window, WindowMaterialState& state) {
  // Held across the first computation, so windows asking at the same moment all get its outcome.
  std::lock_guard lock(state.mutex);
  if (!state.outcome) {
    auto applied = apply_mica(window.get(), *state.window_system);
    if (applied) {
      state.outcome = WindowMaterial::mica;
    } else {
      state.outcome = WindowMaterial::none;
      core::logger("quorval_desktop_lib::window_material")
          ->debug("window material: Mica unavailable, using the opaque shell — {}", applied.error());
    }
  }
  return core::command_value(core::JsonValue(material_word(*state.outcome)));
}

}  // namespace quorval::app::window_material
