// Whether a connection we made to a loopback port reached a listener of our own user: the one rule
// the program's loopback clients and the native-messaging host apply before a single byte (a token
// above all) goes out. The rule is the same on every platform; what the kernel says about a socket
// comes from the platform's backend beside this file (loopback_owner_posix.hpp).
#pragma once

#include <optional>

namespace quorval::loopback_owner {

// `accepted` is the owner the system gives the socket our connection reached (the listener's accepted
// socket), nullopt when it does not say. Some kernels show a connection still waiting in a listener's
// queue as owned by `placeholder` (root on Linux), which says nothing of who listens. `listener`
// answers the owner of the listeners that take the connection's address and port, nullopt when there
// is none or they belong to different users; it is asked only when the accepted socket does not
// decide. Fails closed: anything but a clear "our user" is another user's.
template <class Id, class ListenerOwner>
bool is_own_listener(const std::optional<Id>& accepted, const Id& placeholder, const Id& me,
                     ListenerOwner&& listener) {
  if (accepted && *accepted == me) return true;
  if (accepted && *accepted != placeholder) return false;
  const std::optional<Id> owner = listener();
  return owner && *owner == me;
}

}  // namespace quorval::loopback_owner
