// Whether the listener our bridge connection reached belongs to this user: the token goes to no one
// else. One backend per platform (listener_check_posix.cpp, listener_check_windows.cpp). Fails
// closed: a listener whose owner cannot be told is not ours.
#pragma once

#include <cstdint>

namespace quorval::chrome_host {

// `connection` is our connected socket to 127.0.0.1:`port`.
bool bridge_listener_is_ours(int connection, std::uint16_t port);

}  // namespace quorval::chrome_host
