// Who owns the loopback listener the host is about to trust with the token. Read from the kernel's
// socket tables, so another local user listening on a stale port is told apart from the program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorval::chrome_host {

// The owner of every listening socket, IPv4 and IPv6, that would take a connection to 127.0.0.1
// on `port`: its uid when all of them belong to one user, nullopt when there is none or they differ.
// `tcp` and `tcp6` are the texts of /proc/net/tcp and /proc/net/tcp6.
std::optional<uid_t> loopback_listener_owner(std::string_view tcp, std::string_view tcp6, std::uint16_t port);

// The same, read from this process's /proc/net tables.
std::optional<uid_t> loopback_listener_owner(std::uint16_t port);

}  // namespace quorval::chrome_host
