#pragma once

// Keeps the two browser paths (the extension relay and the remote-debugging connection) from
// driving Chrome at once: one connect attempt at a time, and a connect waits about half a second
// for a live session of the other path to end before it refuses.
//
// Holding the gate's lock means that a connect attempt is under way; nobody ever waits for it, so it
// cannot take part in a deadlock. Lock order: the gate, then the relay slot of the extension state.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/sync.h"

namespace quorval::chrome_extension {
class ChromeExtensionState;
}

namespace quorval::chrome {

struct ChromeState;

inline constexpr std::string_view kConnectInProgress =
    "Another Chrome connection is being established. Wait for it to finish.";
inline constexpr std::string_view kOtherTransportLive =
    "Another Plavex task controls Chrome through the other browser connection. Disconnect that task "
    "before changing transports.";

struct ChromeTransportGate {
  static constexpr std::string_view type_name = "quorval_desktop_lib::chrome::ChromeTransportGate";

  core::AsyncMutex<> mutex;
};

// Held for one connect attempt; released on every way out, an abandoned attempt included.
using GateHold = core::AsyncMutex<>::Guard;

// Whether the other path is live now.
using LivenessTest = std::function<boost::asio::awaitable<bool>()>;

// The first step of both connect paths: takes the gate without waiting, then makes up to 25 sleeps
// of 20 ms on `clock` while `other_path_live` holds. The hold, or the refusal sentence.
boost::asio::awaitable<std::expected<GateHold, std::string>> take_transport_gate(
    ChromeTransportGate& gate, core::Clock& clock, LivenessTest other_path_live);

// The remote-debugging path is live: its session slot holds a session whose task has not finished.
// A poisoned slot counts as live.
bool check_transport_slot(ChromeState& state);

// The extension relay path is live: the relay slot holds a relay whose pump has not finished.
boost::asio::awaitable<bool> extension_relay_live(chrome_extension::ChromeExtensionState& state);

}  // namespace quorval::chrome
