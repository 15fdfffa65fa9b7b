#include "listener_owner.hpp"

#include <quorval/socket_owner.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

namespace quorval::chrome_host {
namespace {

constexpr std::string_view kListenState = "0A";

// The kernel's table is split the same way as the socket owner's reader splits it.
using socket_owner::detail::fields_of;

// Local addresses, as the kernel prints them, that a connection to 127.0.0.1 can reach: 127.0.0.1 and
// the wildcard, and in the IPv6 table the wildcard and the mapped 127.0.0.1.
bool takes_loopback(std::string_view address, bool v6) {
  if (!v6) return address == "0100007F" || address == "00000000";
  return address == "00000000000000000000000000000000" || address == "0000000000000000FFFF00000100007F";
}

void scan(std::string_view table, bool v6, std::uint16_t port, std::optional<uid_t>& owner, bool& mixed) {
  bool header = true;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    const auto f = fields_of(line);
    if (f.size() < 8 || f[3] != kListenState) continue;
    const std::size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    const auto hex = f[1].substr(colon + 1);
    if (std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16).ec != std::errc{}) continue;
    if (local_port != port || !takes_loopback(f[1].substr(0, colon), v6)) continue;
    uid_t uid = 0;
    if (std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid).ec != std::errc{}) {
      mixed = true;
      continue;
    }
    if (owner && *owner != uid) mixed = true;
    owner = uid;
  }
}

}  // namespace

std::optional<uid_t> loopback_listener_owner(std::string_view tcp, std::string_view tcp6,
                                             std::uint16_t port) {
  std::optional<uid_t> owner;
  bool mixed = false;
  // A listener on 127.0.0.1 or 0.0.0.0 and one on [::] can share a port only when the IPv6 one takes
  // IPv6 alone: then the IPv4 one took our connection, and the IPv6 one (of whoever) does not count.
  scan(tcp, false, port, owner, mixed);
  if (!owner && !mixed) scan(tcp6, true, port, owner, mixed);
  if (mixed) return std::nullopt;
  return owner;
}

std::optional<uid_t> loopback_listener_owner(std::uint16_t port) {
  return loopback_listener_owner(socket_owner::detail::read_table("/proc/net/tcp"),
                                 socket_owner::detail::read_table("/proc/net/tcp6"), port);
}

}  // namespace quorval::chrome_host
