#include <quorval/loopback_owner_posix.hpp>

#include "listener_check.hpp"

namespace quorval::chrome_host {

bool bridge_listener_is_ours(int connection, std::uint16_t /*port*/) {
  // Our connection already waits in that listener's queue, so a listener that replaces it later
  // never receives it. The kernel names the socket our connection reached, so another user's
  // listener elsewhere on the port (IPv6 alone, say) does not count. The rule is the one the
  // program's own clients use, failing closed.
  return loopback_owner::connected_to_own_listener(connection);
}

}  // namespace quorval::chrome_host
