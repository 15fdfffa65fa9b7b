// Which process holds the other end of our bridge connection, from the system's TCP tables
// (GetExtendedTcpTable): the rule apart from the system call, so the suites can give it tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorval::chrome_host::windows_tcp {

// An address in the IPv6 form (IPv4 as ::ffff:a.b.c.d), port in host order.
struct Endpoint {
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
Endpoint ipv4(std::uint32_t address_network_order, std::uint16_t port);

struct Row {
  Endpoint local;
  Endpoint remote;
  bool listening = false;
  std::uint32_t pid = 0;
};

// The process that owns the socket whose own address is `bridge` and whose peer is `ours` (the
// listener's side of our connection, which the system counts as the listener's process while it
// waits to be accepted); else the one process that owns every listener that takes a connection to
// 127.0.0.1 on the port (IPv4 on 127.0.0.1 or 0.0.0.0, else IPv6 on [::] or [::ffff:127.0.0.1]).
// nullopt when there is none or they differ.
std::optional<std::uint32_t> owner_pid(const std::vector<Row>& v4, const std::vector<Row>& v6,
                                       const Endpoint& ours, const Endpoint& bridge);

}  // namespace quorval::chrome_host::windows_tcp
