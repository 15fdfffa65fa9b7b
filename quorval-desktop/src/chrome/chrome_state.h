#pragma once

// The remote-debugging (DevTools) connection: no session and its locks free when registered.

#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "core/sync.h"

namespace quorval::chrome {

inline constexpr std::string_view kChromeStatePoisoned = "chrome state poisoned";

// The current DevTools session: its id and the task that serves it.
struct ChromeSession {
  std::string session_id;
  core::TaskHandle<void> task;
};

struct ChromeState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::chrome::ChromeState";

  // A blocking lock held only for a test or an update, never across a wait.
  core::PoisonLock<std::optional<ChromeSession>> session{std::string(kChromeStatePoisoned)};
};

}  // namespace quorval::chrome
