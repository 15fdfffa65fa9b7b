#pragma once

// The remote-debugging (DevTools) connection: no session and its locks free when registered.

#include <optional>
#include <string>
#include <string_view>

#include "core/sync.h"

namespace quorval::chrome {

struct ChromeSession {
  std::string session_id;
};

struct ChromeState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::chrome::ChromeState";

  core::AsyncMutex<std::optional<ChromeSession>> session;  // none when registered
};

}  // namespace quorval::chrome
