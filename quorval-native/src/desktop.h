#pragma once

// Observation of, and input into, the application in front: its accessibility tree through AT-SPI,
// its window's pixels and the synthetic input of x11.h.

#include <chrono>

#include "protocol.h"

namespace quorval::native {

// "observe", "capture" and "context": one full observation (the program reads the same record for
// all three).
json observe_reply();
// "act" with {scope, record: {hash, identifiers}, action}: refused unless the window, its record
// region and two of the identifiers are what the observation showed.
json act_reply(const json& request);

struct DesktopCapabilities {
  bool accessibility = false;   // the accessibility bus answers
  bool screen_capture = false;  // the window in front can be read as pixels
  bool input = false;           // synthetic input reaches applications
  std::string session;          // "x11", "wayland" or "none"
};
DesktopCapabilities desktop_capabilities();

}  // namespace quorval::native
