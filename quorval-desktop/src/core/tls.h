#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "core/net_error.h"

namespace quorval::core {

struct TlsOptions {
  // Trust the operating system's store (OpenSSL's default paths).
  bool use_system_trust = true;
  // One or more PEM certificates trusted in addition (tests use a CA made at run time).
  std::optional<std::string> extra_ca_pem;
};

// A client context shared by every connection of a client: TLS 1.2 or later, peer verification on.
// Immutable after creation, so several threads may start connections with it at once.
std::expected<std::shared_ptr<boost::asio::ssl::context>, NetError> make_tls_client_context(
    const TlsOptions& options);

// Prepares one client connection for `host` (a URL host: a name, an IPv4 address or a bracketed
// IPv6 address): sets SNI for names and makes the handshake verify the certificate against the host
// name or address. Fails only when OpenSSL refuses the settings.
std::expected<void, NetError> prepare_tls_connection(SSL* ssl, std::string_view host);

}  // namespace quorval::core
