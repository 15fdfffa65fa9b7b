#include "chrome_extension/extension_status.h"

#include "chrome_extension/extension_commands.h"
#include "chrome_extension/extension_discovery.h"
#include "chrome_extension/trust_inventory.h"

namespace quorval::chrome_extension {

ExtensionStatus describe_extension_status(const DiscoveryResult& result, bool connected, bool configured,
                                          bool inventory_lists_files) {
  ExtensionStatus s;
  s.available = connected;
  s.connected = connected;
  s.configured = configured;
  s.candidate_count = result.candidates.size();
  s.detected = !result.candidates.empty() || result.disabled > 0 || result.incompatible > 0;
  if (connected) {
    s.discovery_state = "connected";
    s.message = "Chrome is connected. Plavex will use your existing authorized tabs.";
  } else if (result.candidates.size() > 1) {
    s.discovery_state = "ambiguous";
    s.message =
        "Quorval was found in more than one Chrome profile. Keep the extension enabled in the profile you "
        "want "
        "Plavex to use.";
  } else if (configured) {
    s.discovery_state = "ready";
    s.message =
        "Quorval was detected in Chrome. Waiting for its automatic connection; enable Plavex in extension "
        "settings if needed.";
  } else if (result.incompatible > 0) {
    s.discovery_state = "incompatible";
    s.message =
        "A Quorval extension was found, but its package does not match this desktop build. Install the "
        "matching extension package.";
  } else if (result.disabled > 0) {
    s.discovery_state = "disabled";
    s.message =
        "The Quorval extension is installed but disabled. Enable it in Chrome to connect automatically.";
  } else {
    s.discovery_state = "not_found";
    s.message = "Install the Quorval extension in Chrome. Plavex will detect it automatically.";
  }
  // Whatever was found, nothing can pass the trust check: say why instead of blaming the extension.
  if (!connected && !inventory_lists_files) s.message = std::string(kNoTrustInventory);
  return s;
}

core::JsonValue extension_status_json(const ExtensionStatus& s) {
  auto o = core::JsonValue::object();
  o.set("available", s.available);
  o.set("candidate_count", s.candidate_count);
  o.set("configured", s.configured);
  o.set("connected", s.connected);
  o.set("detected", s.detected);
  o.set("discovery_state", s.discovery_state);
  o.set("message", s.message);
  return o;
}

boost::asio::awaitable<std::expected<ExtensionStatus, std::string>> extension_status(
    shell::AppHandle app, ExtensionDiscoveryState& discovery, bool force) {
  // Built before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  auto refreshing = refresh_extension_bridge(app, discovery, force);
  auto result = co_await std::move(refreshing);
  if (!result) co_return std::unexpected(result.error());
  // Read after the refresh let go of its lock: a connection that arrived since may already show.
  bool connected = co_await discovery.bridge().connection_live();
  bool configured = co_await discovery.bridge().accept_loop_running();
  co_return describe_extension_status(*result, connected, configured, discovery.inventory_lists_files());
}

namespace {

Task<core::CommandResult> status_command(AppHandle app, bool force) {
  auto discovery = app->try_state<ExtensionDiscoveryState>();
  if (!discovery) co_return std::unexpected(std::string("Extension discovery is not set up."));
  auto asking = extension_status(app, *discovery, force);
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(status.error());
  co_return core::command_value(extension_status_json(*status));
}

}  // namespace

Task<core::CommandResult> chrome_extension_status(AppHandle app, ChromeExtensionState&) {
  auto answering = status_command(std::move(app), false);
  co_return co_await std::move(answering);
}

Task<core::CommandResult> chrome_extension_setup(AppHandle app, ChromeExtensionState&) {
  auto answering = status_command(std::move(app), true);
  co_return co_await std::move(answering);
}

}  // namespace quorval::chrome_extension
