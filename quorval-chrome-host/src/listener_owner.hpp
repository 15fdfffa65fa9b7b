// Who owns the loopback listener the host is about to trust with the token. Read from the kernel's
// socket tables, so another local user listening on a stale port is told apart from the program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorval::chrome_host {

// The owner of the listener that takes a connection to 127.0.0.1 on `port`: the IPv4 listeners on
// 127.0.0.1 or 0.0.0.0 when there are any, else the IPv6 ones on [::] or [::ffff:127.0.0.1]; its uid
// when all of those belong to one user, nullopt when there is none or they differ. The host asks it
// only where the kernel cannot name the listener's accepted socket (socket_owner.hpp).
// `tcp` and `tcp6` are the texts of /proc/net/tcp and /proc/net/tcp6.
std::optional<uid_t> loopback_listener_owner(std::string_view tcp, std::string_view tcp6, std::uint16_t port);

// The same, read from this process's /proc/net tables.
std::optional<uid_t> loopback_listener_owner(std::uint16_t port);

}  // namespace quorval::chrome_host
