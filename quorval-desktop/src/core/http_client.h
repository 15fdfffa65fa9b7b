#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/clock.h"
#include "core/net_error.h"
#include "core/tls.h"

namespace quorval::core {

// Header fields in the order sent or received. Names compare case-insensitively in `find`.
struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> fields;

  void add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }
  // The first field with this name, or nullopt.
  std::optional<std::string_view> find(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute; see HttpClientOptions for the schemes accepted
  HttpHeaders headers;
  std::string body;  // sent with Content-Length when non-empty or when the method is not GET/HEAD
  // The caller's word that the service takes a second copy of this request as it took the first
  // (as it does for GET, HEAD, OPTIONS and a request with an `Idempotency-Key`): it may be sent
  // again after a cut before any answer, and on a kept connection of any idle age.
  bool repeatable = false;
};

struct HttpResponseHead {
  unsigned status = 0;
  std::string reason;  // the status line's text, as the server sent it
  HttpHeaders headers;
};

struct HttpResponse {
  unsigned status = 0;
  HttpHeaders headers;
  std::string body;
};

struct HttpClientOptions {
  TlsOptions tls;
  // Permits plain http to loopback hosts (tests, local development). Other http is refused.
  bool allow_plain_loopback = false;
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t default_max_body_bytes = 16 * 1024 * 1024;
  std::string user_agent = "quorval-desktop";
  // Opening the connection gets its own, shorter limit within the request's deadline: a host that
  // does not answer must not hold a long poll for the whole of it.
  std::chrono::milliseconds connect_timeout{10'000};

  // Connections kept open after a response and reused for the next request to the same origin
  // (scheme, host and port). Off: every request opens its own and sends `Connection: close`.
  bool keep_alive = true;
  // A page fires bursts of 6 requests and more: each finds a kept connection.
  std::size_t max_idle_per_origin = 8;
  std::size_t max_idle_connections = 16;
  // An idle connection is closed, not reused, after this long unused, or after what the server's
  // `Keep-Alive: timeout=N` names, whichever is shorter: at least the minute between device
  // claims, so each claim finds its connection, and below the 75 s after which common proxies
  // close theirs, so the server's close rarely meets our request. And after this long since it was
  // opened.
  std::chrono::milliseconds idle_timeout{65'000};
  std::chrono::milliseconds max_connection_age{600'000};
  // A request that may not be sent twice (neither GET, HEAD nor OPTIONS, and without an
  // `Idempotency-Key`) goes only on a connection used within this long, else on a new one: a server
  // closes an idle connection after some seconds at the soonest, so it cannot meet such a request.
  std::chrono::milliseconds unsafe_reuse_window{2'000};
  // The time idle connections are judged by; null: the real steady clock. Deadlines of requests are
  // always real time.
  std::shared_ptr<Clock> clock;
  // Cap on a streamed body after decoding its content coding (a whole body's cap is its limit).
  std::size_t max_decoded_stream_bytes = 256 * 1024 * 1024;
};

// Receives the body of a streamed response piece by piece; returning an error stops the exchange
// and `send_streamed` returns that error.
using HttpChunkHandler = std::function<std::expected<void, NetError>(std::string_view chunk)>;
// Receives the status and headers as soon as they are read, before the body; an error stops the
// exchange as for a chunk.
using HttpHeadHandler = std::function<std::expected<void, NetError>(const HttpResponseHead& head)>;

// An HTTPS client. Verifies the peer certificate and host name, sends SNI, and never follows
// redirects: a 3xx is returned as an ordinary response. One deadline per request covers resolving,
// connecting (which also has the shorter `connect_timeout`), the TLS handshake, writing and reading
// the whole response. Nothing about a request's query, header values or body is logged or put into
// an error message.
//
// Connections are reused per origin (see HttpClientOptions). A reused connection that the server
// had closed before any byte of our request's answer came is retried once on a new connection, for
// GET, HEAD and OPTIONS and for a request that carries an `Idempotency-Key` (the service answers a
// repeat of it as the first). Any other request goes only on a connection used moments ago or on a
// new one; if it fails before any byte of the answer, the error says so ("before the service
// answered") and it goes to the caller, who knows whether sending it again is safe. A request that
// is cancelled or fails closes its connection; only one whose response was read to its end goes
// back to the pool.
//
// Unless the request names its own Accept-Encoding, the client asks for gzip, deflate and br and
// hands on the decoded body, without Content-Encoding and Content-Length in the headers.
//
// Thread-safety: any number of requests may run at once from any threads. Each request runs on the
// strand of its connection; the pool of idle connections has its own lock.
class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, NetError> create(boost::asio::any_io_executor executor,
                                                                     HttpClientOptions options);

  // Sends the request and reads the whole body, refusing one larger than `max_body_bytes`
  // (the client's default when nullopt) with `too_large`.
  boost::asio::awaitable<std::expected<HttpResponse, NetError>> send(
      HttpRequest request, std::chrono::milliseconds timeout,
      std::optional<std::size_t> max_body_bytes = std::nullopt);

  // Sends the request, then hands the body to `on_chunk` as it arrives. The same deadline covers
  // the body; the result is the status and headers once the body has ended. `on_head`, when given,
  // sees them before the first chunk.
  boost::asio::awaitable<std::expected<HttpResponseHead, NetError>> send_streamed(
      HttpRequest request, std::chrono::milliseconds timeout, HttpChunkHandler on_chunk,
      HttpHeadHandler on_head = {});

  const HttpClientOptions& options() const { return options_; }
  // Connections open and waiting for a request.
  std::size_t idle_connections() const;
  // Closes every idle connection (the next request opens a new one).
  void close_idle();

  class Pool;
  HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options,
             std::shared_ptr<boost::asio::ssl::context> tls);
  ~HttpClient();

 private:
  boost::asio::any_io_executor executor_;
  HttpClientOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorval::core
