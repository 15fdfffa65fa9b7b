#pragma once

// The discovery side of the extension bridge's state: the refresh lock, the cache of the last
// successful scan, and the ports the refresh and the extension commands act through.
//
// Fixed after construction: the bridge control, the browser launcher, the environment lookup and
// the scan. Guarded by their own asynchronous locks: `refresh_lock` (held for one whole refresh,
// first in the bridge's lock order) and `discovery_cache` (taken and released inside a refresh).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chrome_extension/bridge_control.h"
#include "chrome_extension/browser_launcher.h"
#include "chrome_extension/discovery_result.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "core/sync.h"

namespace quorval::chrome_extension {

struct CachedDiscovery {
  core::MonoTime taken;  // when the scan completed, on the runtime's clock
  DiscoveryResult result;
};

using DiscoveryScan = std::function<std::expected<DiscoveryResult, std::string>()>;

class ExtensionDiscoveryState {
 public:
  static constexpr std::string_view type_name =
      "quorval_desktop_lib::chrome_extension::ExtensionDiscoveryState";

  struct Options {
    std::shared_ptr<BridgeControl> bridge;      // empty: UnavailableBridgeControl
    std::shared_ptr<BrowserLauncher> launcher;  // empty: DetachedBrowserLauncher
    EnvLookup env;                              // empty: the process environment
    std::optional<std::string> inventory_text;  // none: the embedded trust inventory
    DiscoveryScan scan;                         // empty: discover_extensions over env and inventory
  };

  ExtensionDiscoveryState();
  explicit ExtensionDiscoveryState(Options options);
  ExtensionDiscoveryState(const ExtensionDiscoveryState&) = delete;
  ExtensionDiscoveryState& operator=(const ExtensionDiscoveryState&) = delete;

  BridgeControl& bridge() const { return *bridge_; }
  const std::shared_ptr<BrowserLauncher>& launcher() const { return launcher_; }
  const EnvLookup& env() const { return env_; }
  // One scan; blocking, so run it on the blocking pool. A copy may outlive this object.
  const DiscoveryScan& scan() const { return scan_; }
  // Whether the scan's trust inventory lists any file (a scan given in the options counts as yes).
  bool inventory_lists_files() const { return inventory_lists_files_; }

  core::AsyncMutex<> refresh_lock;
  core::AsyncMutex<std::optional<CachedDiscovery>> discovery_cache;
  // Whether the last refresh found the extension in more than one profile, so the log says it once
  // until that changes. Read and written under `refresh_lock`.
  bool ambiguity_reported = false;
  // A scan that outlived its deadline (a home folder that does not answer), still on the blocking
  // pool: the next refresh waits for it again instead of starting another, so hung scans never pile
  // up. Read and written under `refresh_lock`.
  core::TaskHandle<std::expected<DiscoveryResult, std::string>> overdue_scan;

 private:
  std::shared_ptr<BridgeControl> bridge_;
  std::shared_ptr<BrowserLauncher> launcher_;
  EnvLookup env_;
  DiscoveryScan scan_;
  bool inventory_lists_files_ = true;
};

}  // namespace quorval::chrome_extension
