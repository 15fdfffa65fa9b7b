// Which local user holds the other end of a TCP connection on this computer, as the kernel's socket
// tables say. The bridge asks it of every connection it accepts (the client's socket), the host and
// the program's loopback clients of every connection they make (the listener's accepted socket,
// which the kernel gives the uid of the listener's owner). Header only, so the program, the host and
// the test peers share one reading of the tables.
//
// First the kernel's socket-diagnostics netlink interface, which finds one socket by its addresses
// in constant time; where that interface cannot be used, the text tables /proc/net/tcp and tcp6.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::socket_owner {

// An address as the IPv6 tables hold it: IPv4 in its mapped form (::ffff:a.b.c.d), port in host order.
struct Endpoint {
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;

  bool is_v4() const {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.data(), prefix, sizeof prefix) == 0;
  }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

inline std::optional<Endpoint> endpoint_of(const sockaddr_storage& s) {
  Endpoint e;
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    e.address[10] = e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    std::memcpy(e.address.data(), &a.sin6_addr, 16);
    e.port = ntohs(a.sin6_port);
    return e;
  }
  return std::nullopt;
}

namespace detail {

inline std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Each row of a /proc/net/tcp or tcp6 text after its header line, as its fields
// (sl local_address rem_address st tx:rx tr:when retrnsmt uid ...); `row` answers false to stop.
template <class Row>
inline void for_each_table_row(std::string_view table, Row&& row) {
  bool header = true;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    if (!row(fields_of(line))) return;
  }
}

// A table's uid field, whole digits only.
inline std::optional<uid_t> table_uid(std::string_view field) {
  uid_t uid = 0;
  const auto parsed = std::from_chars(field.data(), field.data() + field.size(), uid);
  if (parsed.ec != std::errc{} || parsed.ptr != field.data() + field.size()) return std::nullopt;
  return uid;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each group of 8 digits is one 32-bit
// word printed in the machine's own byte order, so copying the word's bytes gives network order.
inline std::optional<Endpoint> parse_table_endpoint(std::string_view text, bool v6) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (hex.size() != (v6 ? 32u : 8u)) return std::nullopt;
  Endpoint e;
  std::size_t offset = v6 ? 0 : 12;
  if (!v6) e.address[10] = e.address[11] = 0xff;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    std::uint32_t word = 0;
    const char* begin = hex.data() + i;
    auto parsed = std::from_chars(begin, begin + 8, word, 16);
    if (parsed.ec != std::errc{} || parsed.ptr != begin + 8) return std::nullopt;
    std::memcpy(e.address.data() + offset, &word, 4);
    offset += 4;
  }
  unsigned value = 0;
  auto parsed = std::from_chars(port.data(), port.data() + port.size(), value, 16);
  if (parsed.ec != std::errc{} || parsed.ptr != port.data() + port.size() || value > 0xffff)
    return std::nullopt;
  e.port = static_cast<std::uint16_t>(value);
  return e;
}

enum class Lookup { found, absent, unavailable };

inline std::string read_table(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // A busy machine's table is large; the cap keeps a flood of sockets from costing more than this.
    if (out.size() > (64u << 20)) break;
  }
  ::close(fd);
  return out;
}

// One exact lookup through NETLINK_SOCK_DIAG: the socket whose own address is `local` and whose
// peer is `remote`.
inline Lookup diag_lookup(const Endpoint& local, const Endpoint& remote, uid_t& uid) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Lookup::unavailable;
  // The kernel answers an exact lookup at once; the limit only keeps a broken one from holding us.
  timeval limit{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  const bool v4 = local.is_v4() && remote.is_v4();
  message.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  if (v4) {
    std::memcpy(message.request.id.idiag_src, local.address.data() + 12, 4);
    std::memcpy(message.request.id.idiag_dst, remote.address.data() + 12, 4);
  } else {
    std::memcpy(message.request.id.idiag_src, local.address.data(), 16);
    std::memcpy(message.request.id.idiag_dst, remote.address.data(), 16);
  }
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    ::close(fd);
    return Lookup::unavailable;
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = -1;
  do {
    n = ::recv(fd, reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return Lookup::unavailable;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return Lookup::unavailable;
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::unavailable;
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    return error->error == -ENOENT ? Lookup::absent : Lookup::unavailable;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return Lookup::unavailable;
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // An exact lookup may fall back to a listener on the address; only the connected socket counts.
  constexpr unsigned char kListen = 10;
  if (found->idiag_state == kListen || found->id.idiag_sport != htons(local.port) ||
      found->id.idiag_dport != htons(remote.port))
    return Lookup::absent;
  uid = found->idiag_uid;
  return Lookup::found;
}

}  // namespace detail

// The uid of the socket whose own address is `local` and whose peer is `remote`, from the texts of
// /proc/net/tcp and /proc/net/tcp6; nullopt when no row matches.
inline std::optional<uid_t> owner_in_tables(std::string_view tcp, std::string_view tcp6,
                                            const Endpoint& local, const Endpoint& remote) {
  for (const bool v6 : {false, true}) {
    bool matched = false;
    std::optional<uid_t> owner;
    detail::for_each_table_row(v6 ? tcp6 : tcp, [&](const std::vector<std::string_view>& f) {
      if (f.size() < 8) return true;
      if (detail::parse_table_endpoint(f[1], v6) != local || detail::parse_table_endpoint(f[2], v6) != remote)
        return true;
      // The first matching row decides, an unreadable uid included.
      matched = true;
      owner = detail::table_uid(f[7]);
      return false;
    });
    if (matched) return owner;
  }
  return std::nullopt;
}

// The owner of the socket at the other end of the connected TCP socket `fd`, or nullopt when the
// kernel does not say (no such socket seen, no table readable, not a TCP socket).
inline std::optional<uid_t> peer_socket_owner(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
    return std::nullopt;
  const auto local = endpoint_of(ours);
  const auto remote = endpoint_of(theirs);
  if (!local || !remote) return std::nullopt;
  // The other end's socket sees the addresses the other way round.
  uid_t uid = 0;
  switch (detail::diag_lookup(*remote, *local, uid)) {
    case detail::Lookup::found:
      return uid;
    case detail::Lookup::absent:
      return std::nullopt;
    case detail::Lookup::unavailable:
      break;
  }
  return owner_in_tables(detail::read_table("/proc/net/tcp"), detail::read_table("/proc/net/tcp6"), *remote,
                         *local);
}

}  // namespace quorval::socket_owner
