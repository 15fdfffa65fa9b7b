#pragma once

// Which Chrome transport a task holds: the extension relay or the remote-debugging connection.
// Free when registered.

#include <cstdint>
#include <mutex>
#include <string_view>

namespace quorval::chrome {

enum class ChromeTransport : std::uint8_t { none, extension_relay, devtools };

struct ChromeTransportGate {
  static constexpr std::string_view type_name = "quorval_desktop_lib::chrome::ChromeTransportGate";

  std::mutex mutex;
  ChromeTransport holder = ChromeTransport::none;  // guarded by mutex
};

}  // namespace quorval::chrome
