#include <unistd.h>

#include <quorval/socket_owner.hpp>

#include "listener_check.hpp"
#include "listener_owner.hpp"

namespace quorval::chrome_host {

bool bridge_listener_is_ours(int connection, std::uint16_t port) {
  // Our connection already waits in that listener's queue, so a listener that replaces it later
  // never receives it. The kernel names the socket our connection reached, so another user's
  // listener elsewhere on the port (IPv6 alone, say) does not count.
  const uid_t me = ::geteuid();
  std::optional<uid_t> owner = socket_owner::peer_socket_owner(connection);
  // Older kernels show a connection still waiting in a listener's queue as root's: the listeners
  // that can take 127.0.0.1 on the port decide then.
  if (!owner || (*owner == 0 && me != 0)) owner = loopback_listener_owner(port);
  return owner == me;
}

}  // namespace quorval::chrome_host
