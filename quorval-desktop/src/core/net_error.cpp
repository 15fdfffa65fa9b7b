#include "core/net_error.h"

namespace quorval::core {

std::string_view to_string(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::invalid_url:
      return "invalid_url";
    case NetErrorKind::resolve:
      return "resolve";
    case NetErrorKind::connect:
      return "connect";
    case NetErrorKind::tls:
      return "tls";
    case NetErrorKind::timeout:
      return "timeout";
    case NetErrorKind::protocol:
      return "protocol";
    case NetErrorKind::too_large:
      return "too_large";
    case NetErrorKind::upgrade_refused:
      return "upgrade_refused";
    case NetErrorKind::closed:
      return "closed";
    case NetErrorKind::io:
      return "io";
    case NetErrorKind::aborted:
      return "aborted";
  }
  return "io";
}

}  // namespace quorval::core
