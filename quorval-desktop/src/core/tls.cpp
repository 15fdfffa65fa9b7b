#include "core/tls.h"

#include <string>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

namespace quorval::core {

namespace ssl = boost::asio::ssl;

std::expected<std::shared_ptr<ssl::context>, NetError> make_tls_client_context(const TlsOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return std::unexpected(NetError{NetErrorKind::tls, "The TLS settings could not be applied."});
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(NetError{NetErrorKind::tls, "The TLS settings could not be applied."});
  if (options.use_system_trust) {
    ctx->set_default_verify_paths(ec);
    if (ec)
      return std::unexpected(
          NetError{NetErrorKind::tls, "The system's trusted certificates could not be loaded."});
  }
  if (options.extra_ca_pem) {
    ctx->add_certificate_authority(boost::asio::buffer(*options.extra_ca_pem), ec);
    if (ec)
      return std::unexpected(
          NetError{NetErrorKind::tls, "The extra trusted certificate could not be loaded."});
  }
  return ctx;
}

std::expected<void, NetError> prepare_tls_connection(SSL* ssl, std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty())
    return std::unexpected(NetError{NetErrorKind::invalid_url, "The address has no host for TLS."});

  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (!ec) {
    // Addresses are matched against IP subject alternative names; SNI may not carry an address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return std::unexpected(NetError{NetErrorKind::tls, "The TLS peer address could not be set."});
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1)
    return std::unexpected(NetError{NetErrorKind::tls, "The TLS peer name could not be set."});
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return std::unexpected(NetError{NetErrorKind::tls, "The TLS server name could not be set."});
  return {};
}

}  // namespace quorval::core
