#pragma once

#include <string>
#include <string_view>

namespace quorval::core {

// Why a network exchange failed. Callers branch on the kind; the message is for logs and users.
enum class NetErrorKind {
  invalid_url,      // the address does not parse or names a scheme/host the client will not use
  resolve,          // the host name could not be resolved
  connect,          // no TCP connection could be made
  tls,              // TLS handshake failed, including an untrusted or mismatched certificate
  timeout,          // the request's or connection's deadline passed
  protocol,         // the peer broke HTTP or WebSocket framing rules
  too_large,        // a body, header block or message exceeded its limit
  upgrade_refused,  // the server answered a WebSocket upgrade with a status other than 101
  closed,           // the peer ended the connection (end of stream, reset)
  io,               // any other read or write failure
  aborted,          // the caller's chunk handler stopped the exchange, or the operation was cancelled
};

// A failed exchange as a value. `message` is one English sentence; it never carries a URL query,
// a header value or a body, because tokens travel in all three.
struct NetError {
  NetErrorKind kind = NetErrorKind::io;
  std::string message;
};

std::string_view to_string(NetErrorKind kind);

}  // namespace quorval::core
