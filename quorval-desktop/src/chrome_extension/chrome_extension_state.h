#pragma once

// The state object of the extension bridge, registered once at start-up and looked up by every
// extension command.
//
// Fixed after construction: `bridge` (the shared bridge state, also held by the accept loop and each
// connection task). Each other field is a lock of its own. Lock order across the bridge: the refresh
// lock, then the accept task slot, then the bridge setup lock, then at most one field lock of the
// shared bridge state; the relay connection lock comes before the recording slot.
// `relay_connection` is the relay slot: live while it holds a relay whose pump has not finished.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chrome_extension/bridge_state.h"
#include "chrome_extension/teach_recording.h"
#include "core/runtime.h"
#include "core/sync.h"

namespace quorval::chrome_extension {

// The web interface's current relay session.
struct RelayConnection {
  std::string session_id;
  core::TaskHandle<void> pump;
};

class ChromeExtensionState {
 public:
  static constexpr std::string_view type_name = "quorval_desktop_lib::chrome_extension::ChromeExtensionState";

  ChromeExtensionState() : bridge(new_extension_bridge_state()) {}

  const std::shared_ptr<ExtensionBridgeState> bridge;
  // The accept loop of the running bridge; configured while it holds a task that has not finished.
  core::AsyncMutex<core::TaskHandle<void>> accept_task;
  core::AsyncMutex<std::optional<RelayConnection>> relay_connection;
  // Held for one whole refresh.
  core::AsyncMutex<> refresh_lock;
  core::AsyncMutex<std::optional<TeachRecording>> recording;
};

}  // namespace quorval::chrome_extension
