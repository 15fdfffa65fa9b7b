#include "core/tls.h"

#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace quorval::core {

namespace ssl = boost::asio::ssl;

namespace {

// The verify store of the scoped address: the system's trust and the scoped authority. Built once,
// shared read-only by every connection to that address (OpenSSL locks a store for its lookups).
struct InstalledTrust {
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<X509_STORE> store;
};

std::mutex trust_mutex;
std::shared_ptr<const InstalledTrust> installed_trust;  // guarded by trust_mutex

std::shared_ptr<const InstalledTrust> current_trust() {
  std::lock_guard lock(trust_mutex);
  return installed_trust;
}

std::string bare_host(std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

std::expected<void, NetError> set_scoped_trust(std::optional<ScopedTrust> trust) {
  if (!trust) {
    std::lock_guard lock(trust_mutex);
    installed_trust.reset();
    return {};
  }
  const NetError unusable{NetErrorKind::tls, "The trusted certificate of the service holds no certificate."};
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(unusable);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(trust->ca_pem.data(), static_cast<int>(trust->ca_pem.size())), BIO_free);
  if (!bio) return std::unexpected(unusable);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (added == 0) return std::unexpected(unusable);
  // In addition to the system's store, not instead of it: the service may sit behind a proxy
  // whose certificate the system trusts.
  if (X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(
        NetError{NetErrorKind::tls, "The system's trusted certificates could not be loaded."});
  }
  auto installed =
      std::make_shared<InstalledTrust>(InstalledTrust{bare_host(trust->host), trust->port, store});
  std::lock_guard lock(trust_mutex);
  installed_trust = std::move(installed);
  return {};
}

namespace {
std::expected<std::shared_ptr<ssl::context>, NetError> build_tls_client_context(const TlsOptions& options);

using SharedContext = std::expected<std::shared_ptr<ssl::context>, NetError>;

// Built once, by whichever thread asks first; the others wait for it (a static's initialisation).
const SharedContext& system_tls_context() {
  static const SharedContext built = build_tls_client_context(TlsOptions{});
  return built;
}
}  // namespace

void warm_system_tls_context() {
  (void)system_tls_context();
}

std::expected<std::shared_ptr<ssl::context>, NetError> make_tls_client_context(const TlsOptions& options) {
  if (options.use_system_trust && !options.extra_ca_pem) return system_tls_context();
  return build_tls_client_context(options);
}

namespace {
std::expected<std::shared_ptr<ssl::context>, NetError> build_tls_client_context(const TlsOptions& options) {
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
}  // namespace

std::expected<void, NetError> prepare_tls_connection(SSL* ssl, std::string_view host, std::uint16_t port) {
  std::string name = bare_host(host);
  if (name.empty())
    return std::unexpected(NetError{NetErrorKind::invalid_url, "The address has no host for TLS."});

  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (auto trust = current_trust(); trust && port != 0 && trust->port == port && trust->host == name) {
    if (SSL_set1_verify_cert_store(ssl, trust->store.get()) != 1)
      return std::unexpected(NetError{NetErrorKind::tls, "The TLS settings could not be applied."});
  }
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

bool has_scoped_trust() {
  return current_trust() != nullptr;
}

std::expected<ScopedCertificate, NetError> fetch_scoped_certificate(std::chrono::milliseconds deadline) {
  auto trust = current_trust();
  if (!trust) return std::unexpected(NetError{NetErrorKind::tls, "No authority is trusted for the service."});
  // The scoped store alone decides (it holds the system's trust too): the context trusts nothing.
  auto ctx = make_tls_client_context(TlsOptions{false, std::nullopt});
  if (!ctx) return std::unexpected(ctx.error());
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, **ctx);
  if (auto prepared = prepare_tls_connection(stream.native_handle(), trust->host, trust->port); !prepared)
    return std::unexpected(prepared.error());
  std::optional<boost::system::error_code> outcome;
  NetError failed{NetErrorKind::resolve, "The service's address could not be resolved."};
  resolver.async_resolve(trust->host, std::to_string(trust->port), [&](auto ec, const auto& endpoints) {
    if (ec) return void(outcome = ec);
    failed = NetError{NetErrorKind::connect, "The service could not be reached."};
    boost::asio::async_connect(stream.next_layer(), endpoints, [&](auto ec2, const auto&) {
      if (ec2) return void(outcome = ec2);
      failed = NetError{NetErrorKind::tls, "The service's certificate is not vouched for by its trusted authority."};
      stream.async_handshake(boost::asio::ssl::stream_base::client, [&](auto ec3) { outcome = ec3; });
    });
  });
  io.run_for(deadline);
  if (!outcome)
    return std::unexpected(NetError{NetErrorKind::timeout, "The service did not complete a secure connection in time."});
  if (*outcome) return std::unexpected(failed);
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(stream.native_handle()), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!cert || !out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(NetError{NetErrorKind::tls, "The service's certificate could not be read."});
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return ScopedCertificate{trust->host, std::string(data, static_cast<std::size_t>(size))};
}

}  // namespace quorval::core
