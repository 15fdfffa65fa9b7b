// The native-messaging host: checks its caller and the bridge connection file, connects to the desktop
// program's loopback bridge, says hello, then relays frames both ways until either side ends.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "error.hpp"
#include "net.hpp"
#include "settings.hpp"

namespace quorval::chrome_host {

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

// What the sender of a browser message too large for the bridge is told.
inline constexpr std::string_view kMessageTooLarge = "message exceeds size limit";

enum ExitStatus : int {
  kRelayEnded = 0,
  kFailed = 1,               // after the failure line
  kRelayThreadFailed = 101,  // internal fault, no failure line
};

// Opens the bridge connection (blocking afterwards) with TCP no-delay on. Returns the socket.
std::expected<int, HostError> connect_bridge(const sockaddr_in& address, std::chrono::milliseconds timeout);

// The whole program; standard input, output and error are Chrome's. Returns the exit status.
int run_host(int argc, char** argv, const EnvLookup& env);

}  // namespace quorval::chrome_host
