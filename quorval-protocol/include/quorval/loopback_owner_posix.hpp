// The POSIX (Linux) backend of the loopback owner rule: what the kernel's socket tables say about the
// socket a connection reached and about the listeners on its address.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorval/loopback_owner.hpp"
#include "quorval/socket_owner.hpp"

namespace quorval::loopback_owner {

namespace detail {

// A listener whose own address is `local` takes a connection to `remote` when it listens on that
// address or on its family's wildcard; in the IPv6 table an IPv4 address appears in its mapped form.
inline bool takes(const socket_owner::Endpoint& local, const socket_owner::Endpoint& remote, bool v6) {
  if (local.port != remote.port) return false;
  if (local.address == remote.address) return true;
  socket_owner::Endpoint wildcard;
  if (!v6) wildcard.address[10] = wildcard.address[11] = 0xff;
  return local.address == wildcard.address;
}

inline void scan(std::string_view table, bool v6, const socket_owner::Endpoint& remote,
                 std::optional<uid_t>& owner, bool& mixed) {
  constexpr std::string_view kListenState = "0A";
  socket_owner::detail::for_each_table_row(table, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 8 || f[3] != kListenState) return true;
    const auto local = socket_owner::detail::parse_table_endpoint(f[1], v6);
    if (!local || !takes(*local, remote, v6)) return true;
    const auto uid = socket_owner::detail::table_uid(f[7]);
    if (!uid) {
      mixed = true;
      return true;
    }
    if (owner && *owner != *uid) mixed = true;
    owner = *uid;
    return true;
  });
}

}  // namespace detail

// The owner of the listeners that take a connection to `remote`: for an IPv4 address the IPv4
// listeners on it or on 0.0.0.0 when there are any, else the IPv6 ones on [::] or the mapped
// address; for an IPv6 address the IPv6 listeners on it or on [::]. Their uid when all of them
// belong to one user, nullopt when there is none or they differ. `tcp` and `tcp6` are the texts of
// /proc/net/tcp and /proc/net/tcp6.
inline std::optional<uid_t> listener_owner_in_tables(std::string_view tcp, std::string_view tcp6,
                                                     const socket_owner::Endpoint& remote) {
  std::optional<uid_t> owner;
  bool mixed = false;
  // A listener on 127.0.0.1 or 0.0.0.0 and one on [::] share a port only when the IPv6 one takes
  // IPv6 alone: then the IPv4 one took our connection, and the IPv6 one (of whoever) does not count.
  if (remote.is_v4()) detail::scan(tcp, false, remote, owner, mixed);
  if (!owner && !mixed) detail::scan(tcp6, true, remote, owner, mixed);
  if (mixed) return std::nullopt;
  return owner;
}

// The same for 127.0.0.1 on `port`.
inline std::optional<uid_t> loopback_listener_owner(std::string_view tcp, std::string_view tcp6,
                                                    std::uint16_t port) {
  socket_owner::Endpoint remote;
  remote.address[10] = remote.address[11] = 0xff;
  remote.address[12] = 127;
  remote.address[15] = 1;
  remote.port = port;
  return listener_owner_in_tables(tcp, tcp6, remote);
}

// Whether the connected TCP socket `fd` reached a listener of this process's effective user, read from
// this process's kernel tables. False when the kernel cannot say.
inline bool connected_to_own_listener(int fd) {
  return is_own_listener<uid_t>(
      socket_owner::peer_socket_owner(fd), 0, ::geteuid(), [fd]() -> std::optional<uid_t> {
        sockaddr_storage theirs{};
        socklen_t size = sizeof theirs;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return std::nullopt;
        const auto remote = socket_owner::endpoint_of(theirs);
        if (!remote) return std::nullopt;
        return listener_owner_in_tables(socket_owner::detail::read_table("/proc/net/tcp"),
                                        socket_owner::detail::read_table("/proc/net/tcp6"), *remote);
      });
}

}  // namespace quorval::loopback_owner
