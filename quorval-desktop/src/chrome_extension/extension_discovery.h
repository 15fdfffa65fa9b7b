#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/app.h"

namespace quorval::chrome_extension {

// Forever: refreshes the extension bridge, logs a failure at level debug, waits 10 s. Needs
// ChromeExtensionState registered. Never returns; it ends when the runtime stops.
boost::asio::awaitable<void> run_extension_discovery(shell::AppHandle app);

// One refresh: discovery of the installed extension, then start or teardown of the bridge.
std::expected<void, std::string> refresh_extension_bridge(const shell::AppHandle& app);

}  // namespace quorval::chrome_extension
