#pragma once

// The one teach recording that the program holds, kept in the recording slot of the extension state.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorval::chrome_extension {

class ChromeExtensionState;

struct TeachRecording {
  std::string recording_id;
  std::string generation;
  // "recording" at creation, then the extension's state, or "interrupted".
  std::string state = "recording";
};

// A recording is held that is not interrupted: no relay connects and the bridge stays as it is.
boost::asio::awaitable<bool> is_recording_active(ChromeExtensionState& state);

}  // namespace quorval::chrome_extension
