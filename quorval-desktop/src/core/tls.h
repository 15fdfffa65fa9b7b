#pragma once

#include <chrono>
#include <cstdint>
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
// Immutable after creation, so several threads may start connections with it at once. With the
// default options (the system's trust alone) every caller gets the one context of the process,
// built at its first use: decoding the system's certificate bundle costs about a tenth of a second.
std::expected<std::shared_ptr<boost::asio::ssl::context>, NetError> make_tls_client_context(
    const TlsOptions& options);

// Builds the process's system-trust context now, on the calling thread, unless it is built already:
// run early on a blocking thread, so the first client (on the main thread, at start-up) finds it made.
// A make_tls_client_context meanwhile waits for the same build rather than repeating it.
void warm_system_tls_context();

// Prepares one client connection for `host` (a URL host: a name, an IPv4 address or a bracketed
// IPv6 address): sets SNI for names and makes the handshake verify the certificate against the host
// name or address. Fails only when OpenSSL refuses the settings.
//
// When `port` names the address of the scoped trust below, the connection also trusts that
// authority, on top of everything the context trusts.
std::expected<void, NetError> prepare_tls_connection(SSL* ssl, std::string_view host, std::uint16_t port = 0);

// One certificate authority trusted for one address only: the service's own stand-in, which signs
// its certificate with a private authority. Connections to any other host or port never see it, so
// a stand-in's key cannot vouch for a real site. Set once at start-up, before any client connects;
// every client of the process (HTTP and WebSocket alike) reads it when it prepares a connection.
struct ScopedTrust {
  std::string host;    // a URL host as `prepare_tls_connection` receives it
  std::uint16_t port;  // the port connected to
  std::string ca_pem;  // one or more PEM certificates
};

// Installs (or, with nullopt, removes) the scoped trust. Fails, leaving the previous one, when the
// text holds no certificate.
std::expected<void, NetError> set_scoped_trust(std::optional<ScopedTrust> trust);

bool has_scoped_trust();

// The certificate the scoped address presents (PEM, the server's own, without its chain), once a
// handshake with it verified against the scoped trust and the address's name: what the web engine,
// which cannot be handed an authority, may be told to accept for that host and no other. Blocking,
// within `deadline` for the whole connection; run it off the main loop. Fails with no scoped trust.
struct ScopedCertificate {
  std::string host;  // the scoped host, without brackets
  std::string pem;
};
std::expected<ScopedCertificate, NetError> fetch_scoped_certificate(std::chrono::milliseconds deadline);

}  // namespace quorval::core
