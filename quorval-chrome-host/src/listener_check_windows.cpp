// The owner of the bridge's listener on Windows: its process from the system's TCP tables, that
// process's user from its token, compared with ours.
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "listener_check.hpp"
#include "listener_owner_windows.hpp"

namespace quorval::chrome_host {
namespace windows_tcp {
namespace {

constexpr std::array<unsigned char, 16> kV6Any{};
constexpr std::array<unsigned char, 16> kV6MappedLoopback{0, 0, 0,    0,    0,   0, 0, 0,
                                                          0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::array<unsigned char, 16> kV4Any{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

bool takes_loopback(const Endpoint& local, bool v6) {
  if (!v6) return local.address == kV6MappedLoopback || local.address == kV4Any;
  return local.address == kV6Any || local.address == kV6MappedLoopback;
}

}  // namespace

Endpoint ipv4(std::uint32_t address_network_order, std::uint16_t port) {
  Endpoint e;
  e.address[10] = e.address[11] = 0xff;
  std::memcpy(e.address.data() + 12, &address_network_order, 4);
  e.port = port;
  return e;
}

std::optional<std::uint32_t> owner_pid(const std::vector<Row>& v4, const std::vector<Row>& v6,
                                       const Endpoint& ours, const Endpoint& bridge) {
  for (const auto* table : {&v4, &v6}) {
    for (const Row& row : *table) {
      if (!row.listening && row.local == bridge && row.remote == ours) return row.pid;
    }
  }
  // A listener on 127.0.0.1 or 0.0.0.0 and one on [::] share a port only when the IPv6 one takes
  // IPv6 alone: then the IPv4 one took our connection, and the IPv6 one (of whoever) does not count.
  std::optional<std::uint32_t> owner;
  for (const bool ipv6 : {false, true}) {
    for (const Row& row : ipv6 ? v6 : v4) {
      if (!row.listening || row.local.port != bridge.port || !takes_loopback(row.local, ipv6)) continue;
      if (owner && *owner != row.pid) return std::nullopt;
      owner = row.pid;
    }
    if (owner) break;
  }
  return owner;
}

namespace {

// The rows of one address family's table; false when the system gives none.
bool read_table(ULONG family, std::vector<Row>& rows) {
  DWORD size = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Room for a few more rows than the last answer: connections open meanwhile.
    size += 16 * sizeof(MIB_TCP6ROW_OWNER_PID);
    auto buffer = std::make_unique<unsigned char[]>(size);
    const DWORD r = ::GetExtendedTcpTable(buffer.get(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) continue;  // the table grew: ask again with its new size
    if (r != NO_ERROR) return false;
    if (family == AF_INET) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.get());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& t = table->table[i];
        rows.push_back({ipv4(t.dwLocalAddr, ntohs(static_cast<u_short>(t.dwLocalPort))),
                        ipv4(t.dwRemoteAddr, ntohs(static_cast<u_short>(t.dwRemotePort))),
                        t.dwState == MIB_TCP_STATE_LISTEN, t.dwOwningPid});
      }
    } else {
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.get());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& t = table->table[i];
        Row row;
        std::memcpy(row.local.address.data(), t.ucLocalAddr, 16);
        std::memcpy(row.remote.address.data(), t.ucRemoteAddr, 16);
        row.local.port = ntohs(static_cast<u_short>(t.dwLocalPort));
        row.remote.port = ntohs(static_cast<u_short>(t.dwRemotePort));
        row.listening = t.dwState == MIB_TCP_STATE_LISTEN;
        row.pid = t.dwOwningPid;
        rows.push_back(row);
      }
    }
    return true;
  }
  return false;
}

// The user of a process's token, copied into `out`; false when it cannot be read.
bool token_user(HANDLE process, std::unique_ptr<unsigned char[]>& out) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  bool ok = size > 0;
  if (ok) {
    out = std::make_unique<unsigned char[]>(size);
    ok = ::GetTokenInformation(token, TokenUser, out.get(), size, &size) != 0;
  }
  ::CloseHandle(token);
  return ok;
}

}  // namespace
}  // namespace windows_tcp

bool bridge_listener_is_ours(int connection, std::uint16_t port) {
  using namespace windows_tcp;
  const auto s = static_cast<SOCKET>(static_cast<std::intptr_t>(connection));
  sockaddr_in mine{};
  int len = sizeof mine;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len) != 0 || mine.sin_family != AF_INET)
    return false;
  const Endpoint ours = ipv4(mine.sin_addr.s_addr, ntohs(mine.sin_port));
  const Endpoint bridge = ipv4(htonl(INADDR_LOOPBACK), port);
  std::vector<Row> v4, v6;
  if (!read_table(AF_INET, v4)) return false;
  // The IPv6 table matters only when the IPv4 one does not hold our connection's other end (a
  // dual-stack listener's, or one still waiting); each read can take a while on a busy machine.
  const bool other_end_in_v4 = std::any_of(v4.begin(), v4.end(), [&](const Row& row) {
    return !row.listening && row.local == bridge && row.remote == ours;
  });
  if (!other_end_in_v4 && !read_table(AF_INET6, v6)) return false;
  const auto pid = owner_pid(v4, v6, ours, bridge);
  // The system's own processes (0 and 4) own no listener of ours.
  if (!pid || *pid == 0 || *pid == 4) return false;

  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
  if (process == nullptr) return false;
  std::unique_ptr<unsigned char[]> their_user, our_user;
  const bool read = token_user(process, their_user) && token_user(::GetCurrentProcess(), our_user);
  ::CloseHandle(process);
  return read && ::EqualSid(reinterpret_cast<TOKEN_USER*>(their_user.get())->User.Sid,
                            reinterpret_cast<TOKEN_USER*>(our_user.get())->User.Sid);
}

}  // namespace quorval::chrome_host
