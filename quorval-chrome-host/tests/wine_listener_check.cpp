// The listener check of the host the suites run under Wine, and only there: Wine's TCP tables name
// no owning process (every row's is 0), so the real check (src/listener_check_windows.cpp) always
// fails closed under Wine, as the suite shows. This build keeps the rest of the real check: the row
// of our connection's other end must be in the system's table on the bridge's port. Never shipped.
// It reads the table without owners: Wine finds those (all 0) by looking through every process's files,
// which takes a second or more on a busy machine.
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "listener_check.hpp"

namespace quorval::chrome_host {

bool bridge_listener_is_ours(int connection, std::uint16_t port) {
  const auto s = static_cast<SOCKET>(static_cast<std::intptr_t>(connection));
  sockaddr_in mine{};
  int len = sizeof mine;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
  // The table grows while other connections open: ask again with its new size.
  DWORD size = 0;
  std::unique_ptr<unsigned char[]> buffer;
  DWORD r = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 8 && r == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    size += 16 * sizeof(MIB_TCPROW);
    buffer = std::make_unique<unsigned char[]>(size);
    r = ::GetExtendedTcpTable(buffer.get(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_ALL, 0);
  }
  if (r != NO_ERROR) return false;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.get());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row.dwLocalAddr == htonl(INADDR_LOOPBACK) && ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
        row.dwRemoteAddr == mine.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == mine.sin_port)
      return true;
  }
  return false;
}

}  // namespace quorval::chrome_host
