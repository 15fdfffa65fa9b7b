#pragma once

// The state of system audio capture: at most one capture runs at a time.

#include <mutex>
#include <string_view>

namespace quorval::audio {

struct AudioState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::AudioState";

  std::mutex mutex;
  bool capturing = false;  // guarded by mutex; no capture runs when registered
};

}  // namespace quorval::audio
