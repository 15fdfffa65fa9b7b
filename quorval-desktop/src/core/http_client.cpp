#include "core/http_client.h"

#include <array>
#include <limits>

#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/net_detail.h"
#include "core/run_on.h"

namespace quorval::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Exchange {
  HttpRequest request;
  Url url;
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::uint64_t> body_limit;  // for whole bodies; nullopt when streamed
  HttpChunkHandler on_chunk;
  HttpHeadHandler on_head;
  HttpClientOptions options;
};

// Writes the request and reads the response over an open stream (plain or TLS) whose lowest
// layer already carries the request's deadline.
template <class Stream>
asio::awaitable<std::expected<HttpResponseHead, NetError>> talk(Stream& stream, Exchange& ex) {
  http::request<http::string_body> req;
  req.method_string(ex.request.method);
  req.target(ex.url.request_target());
  req.version(11);
  req.set(http::field::host, detail::host_field(ex.url));
  req.set(http::field::user_agent, ex.options.user_agent);
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : ex.request.headers.fields) req.insert(name, value);
  bool bodiless = ex.request.method == "GET" || ex.request.method == "HEAD";
  if (!ex.request.body.empty() || !bodiless) {
    req.body() = std::move(ex.request.body);
    req.prepare_payload();
  }
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return std::unexpected(detail::transport_error(wec, "request"));

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(ex.options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  if (ex.body_limit)
    parser.body_limit(*ex.body_limit);
  else
    parser.body_limit(boost::none);
  if (ex.request.method == "HEAD") parser.skip(true);

  auto [hec, hn] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) co_return std::unexpected(detail::transport_error(hec, "response"));

  HttpResponseHead head;
  head.status = parser.get().result_int();
  head.reason = std::string(parser.get().reason());
  for (const auto& field : parser.get().base())
    head.headers.add(std::string(field.name_string()), std::string(field.value()));
  if (ex.on_head) {
    if (auto accepted = ex.on_head(head); !accepted) co_return std::unexpected(accepted.error());
  }

  std::array<char, 16384> chunk{};
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    // read_some: a chunk goes on as soon as it is in, not when the buffer is full.
    auto [ec, n] =
        co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    // A server may end a body that runs to the end of the connection without a TLS close_notify.
    if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
      beast::error_code eof_ec;
      parser.put_eof(eof_ec);
      ec = eof_ec;
    }
    if (ec) co_return std::unexpected(detail::transport_error(ec, "response"));
    std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0 && ex.on_chunk) {
      auto accepted = ex.on_chunk(std::string_view(chunk.data(), got));
      if (!accepted) co_return std::unexpected(accepted.error());
    }
  }
  co_return head;
}

asio::awaitable<std::expected<HttpResponseHead, NetError>> run_exchange(
    asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::ssl::context> tls, Exchange ex) {
  // Awaitables are built before they are awaited: g++ 12 may destroy temporaries of a co_await
  // full-expression twice.
  auto resolving = detail::resolve_before(strand, ex.url, ex.deadline);
  auto endpoints = co_await std::move(resolving);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  beast::tcp_stream tcp_stream(strand);
  // Connecting has its own limit inside the request's deadline; after it, the one deadline covers
  // the rest of the exchange (tcp_stream keeps it for every later operation).
  tcp_stream.expires_at(std::min(ex.deadline, std::chrono::steady_clock::now() + ex.options.connect_timeout));
  auto [cec, ep] = co_await tcp_stream.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (!cec) tcp_stream.expires_at(ex.deadline);
  if (cec) {
    if (cec == beast::error::timeout)
      co_return std::unexpected(NetError{NetErrorKind::timeout, "The connection timed out."});
    co_return std::unexpected(
        NetError{NetErrorKind::connect, "Could not connect to " + detail::host_field(ex.url) + "."});
  }
  // Before the first byte: the request carries the token.
  if (auto ours = detail::check_loopback_peer(tcp_stream.socket(), ex.url); !ours)
    co_return std::unexpected(ours.error());

  if (ex.url.scheme() != "https") co_return co_await talk(tcp_stream, ex);

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
  if (auto prepared = prepare_tls_connection(stream.native_handle(), ex.url.host(), ex.url.port_or_default());
      !prepared)
    co_return std::unexpected(prepared.error());
  auto [tec] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tec) {
    if (tec == beast::error::timeout)
      co_return std::unexpected(NetError{NetErrorKind::timeout, "The connection timed out."});
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK)
      co_return std::unexpected(NetError{
          NetErrorKind::tls, "The certificate of " + ex.url.host() +
                                 " was not accepted: " + X509_verify_cert_error_string(verify) + "."});
    co_return std::unexpected(
        NetError{NetErrorKind::tls, "The TLS handshake with " + ex.url.host() + " failed."});
  }
  co_return co_await talk(stream, ex);
}

asio::awaitable<std::expected<HttpResponseHead, NetError>> start_exchange(
    asio::any_io_executor executor, HttpClientOptions options, std::shared_ptr<asio::ssl::context> tls,
    HttpRequest request, std::chrono::milliseconds timeout, HttpChunkHandler on_chunk,
    HttpHeadHandler on_head, std::optional<std::uint64_t> body_limit) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto url = detail::check_client_url(request.url, "https", "http", options.allow_plain_loopback);
  if (!url) co_return std::unexpected(url.error());
  if (auto ok = detail::check_header_fields(request.headers); !ok) co_return std::unexpected(ok.error());
  bool method_ok = !request.method.empty();
  for (char c : request.method) method_ok = method_ok && c >= 'A' && c <= 'Z';
  if (!method_ok)
    co_return std::unexpected(NetError{NetErrorKind::protocol, "The request method is not valid."});

  Exchange ex{std::move(request),  std::move(*url),    deadline, body_limit,
              std::move(on_chunk), std::move(on_head), options};
  auto strand = asio::make_strand(executor);
  auto exchange = run_on(strand, run_exchange(strand, std::move(tls), std::move(ex)));
  co_return co_await std::move(exchange);
}

}  // namespace

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options,
                       std::shared_ptr<asio::ssl::context> tls)
    : executor_(std::move(executor)), options_(std::move(options)), tls_(std::move(tls)) {}

std::expected<std::shared_ptr<HttpClient>, NetError> HttpClient::create(asio::any_io_executor executor,
                                                                        HttpClientOptions options) {
  auto tls = make_tls_client_context(options.tls);
  if (!tls) return std::unexpected(tls.error());
  return std::make_shared<HttpClient>(std::move(executor), std::move(options), std::move(*tls));
}

asio::awaitable<std::expected<HttpResponseHead, NetError>> HttpClient::send_streamed(
    HttpRequest request, std::chrono::milliseconds timeout, HttpChunkHandler on_chunk,
    HttpHeadHandler on_head) {
  auto exchange = start_exchange(executor_, options_, tls_, std::move(request), timeout, std::move(on_chunk),
                                 std::move(on_head), std::nullopt);
  co_return co_await std::move(exchange);
}

asio::awaitable<std::expected<HttpResponse, NetError>> HttpClient::send(
    HttpRequest request, std::chrono::milliseconds timeout, std::optional<std::size_t> max_body_bytes) {
  const std::size_t limit = max_body_bytes.value_or(options_.default_max_body_bytes);
  auto body = std::make_shared<std::string>();
  HttpChunkHandler collect = [body, limit](std::string_view chunk) -> std::expected<void, NetError> {
    if (body->size() + chunk.size() > limit)
      return std::unexpected(NetError{
          NetErrorKind::too_large, "The response body is larger than " + std::to_string(limit) + " bytes."});
    body->append(chunk);
    return {};
  };
  auto exchange =
      start_exchange(executor_, options_, tls_, std::move(request), timeout, std::move(collect), {}, limit);
  auto head = co_await std::move(exchange);
  if (!head) co_return std::unexpected(head.error());
  co_return HttpResponse{head->status, std::move(head->headers), std::move(*body)};
}

}  // namespace quorval::core
