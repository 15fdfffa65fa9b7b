#pragma once

// What the window material needs of the window system: a window's native handle, the Windows build
// and DWM's window attributes. The Linux backend has no Win32 windows, so Mica is never available
// there; tests script a Windows of any build.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.h"

namespace quorval::app::window_material {

// A top-level Win32 window handle, as a number.
struct NativeWindow {
  std::uintptr_t handle = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The window's Win32 handle; an error naming why there is none ("no native handle", "not a
  // Windows window").
  virtual std::expected<NativeWindow, std::string> native_window(shell::Window& window) = 0;
  // The build number of the running Windows; none when this is not Windows.
  virtual std::optional<std::uint32_t> windows_build() = 0;
  // Sets one DWM window attribute to a 32-bit value. Its result is not looked at.
  virtual void set_window_attribute(NativeWindow window, std::uint32_t attribute, std::uint32_t value) = 0;
};

// The window system of this platform.
std::shared_ptr<WindowSystem> platform_window_system();

}  // namespace quorval::app::window_material
