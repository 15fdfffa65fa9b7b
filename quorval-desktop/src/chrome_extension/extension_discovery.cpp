#include "chrome_extension/extension_discovery.h"

#include <chrono>

#include "chrome_extension/chrome_extension_state.h"
#include "core/logging.h"

namespace quorval::chrome_extension {

boost::asio::awaitable<void> run_extension_discovery(shell::AppHandle app) {
  using namespace std::chrono_literals;
  for (;;) {
    if (auto r = refresh_extension_bridge(app); !r) {
      core::logger("quorval_desktop_lib::chrome_extension")
          ->debug("Chrome extension discovery unavailable: {}", r.error());
    }
    co_await app->runtime().clock().sleep_for(10s);
  }
}

std::expected<void, std::string> refresh_extension_bridge(const shell::AppHandle& app) {
  if (!app->try_state<ChromeExtensionState>()) return std::unexpected("extension state is not registered");
  // Discovery of the installed extension is not part of this build yet: nothing to start.
  return {};
}

}  // namespace quorval::chrome_extension
