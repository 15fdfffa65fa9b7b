#include "chrome_extension/teach_recording.h"

#include "chrome_extension/chrome_extension_state.h"

namespace quorval::chrome_extension {

boost::asio::awaitable<bool> is_recording_active(ChromeExtensionState& state) {
  auto slot = co_await state.recording.lock();
  co_return slot->has_value() && (*slot)->state != "interrupted";
}

}  // namespace quorval::chrome_extension
