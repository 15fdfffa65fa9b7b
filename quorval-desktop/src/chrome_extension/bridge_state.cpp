#include "chrome_extension/bridge_state.h"

#include <utility>

namespace quorval::chrome_extension {

std::shared_ptr<ExtensionBridgeState> new_extension_bridge_state() {
  return std::make_shared<ExtensionBridgeState>();
}

void set_extension_stop_hook(ExtensionBridgeState& state, ExtensionStopHook hook) {
  // Declared before the guard, so the old hook is destroyed after the lock is released: it may own
  // things whose release takes locks of their own.
  ExtensionStopHook old;
  auto guard = state.extension_stop_hook.lock();
  if (!guard) return;
  old = std::exchange(**guard, std::move(hook));
}

ExtensionStopHook extension_stop_hook(ExtensionBridgeState& state) {
  auto guard = state.extension_stop_hook.lock();
  if (!guard) return {};
  return **guard;
}

}  // namespace quorval::chrome_extension
