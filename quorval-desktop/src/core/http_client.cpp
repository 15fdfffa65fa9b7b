#include "core/http_client.h"

#include <array>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <poll.h>

#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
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

#include "core/content_decoding.h"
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

using HttpClock = std::chrono::steady_clock;
using HttpStrand = asio::strand<asio::any_io_executor>;

}  // namespace

namespace http_detail {

// One connection to one origin, plain or TLS. Its socket belongs to its strand: every exchange on it
// runs there.
struct PooledConnection {
  explicit PooledConnection(HttpStrand s) : strand(std::move(s)) {}
  HttpStrand strand;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  HttpClock::time_point opened = HttpClock::now();
  HttpClock::time_point idle_since = HttpClock::now();
  // Shorter than the pool's when the server said it closes idle connections sooner.
  std::optional<std::chrono::milliseconds> idle_limit;
  unsigned served = 0;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  // An idle connection with anything to read has been closed by the server (end of stream, a TLS
  // close_notify) or is out of step: not one to send a request on.
  bool looks_closed() {
    auto& socket = lowest().socket();
    if (!socket.is_open()) return true;
    if (tls && SSL_pending(tls->native_handle()) > 0) return true;
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    return n != 0;
  }
};

std::string origin_key(const Url& url) {
  return url.scheme() + "://" + url.host() + ":" + std::to_string(url.port_or_default());
}

// Whether sending the request a second time leaves the service as once: a safe method, or a write
// the service recognises again by its key.
bool safe_to_repeat(const HttpRequest& request) {
  const auto& m = request.method;
  return request.repeatable || m == "GET" || m == "HEAD" || m == "OPTIONS" ||
         request.headers.find("Idempotency-Key").has_value();
}

}  // namespace http_detail

using http_detail::origin_key;
using http_detail::PooledConnection;
using http_detail::safe_to_repeat;

// Idle connections by origin, newest last. Guarded by mutex_; a connection taken out belongs to the
// exchange that took it until it is put back.
class HttpClient::Pool {
 public:
  explicit Pool(const HttpClientOptions& options)
      : per_origin_(options.max_idle_per_origin),
        total_(options.max_idle_connections),
        idle_timeout_(options.idle_timeout),
        max_age_(options.max_connection_age),
        clock_(options.clock) {}

  HttpClock::time_point now() const { return clock_ ? clock_->now() : HttpClock::now(); }

  // The most recently used open connection to the origin, or null. With `used_within`, only one
  // idle for less than that; older ones stay for requests that may be repeated.
  std::unique_ptr<PooledConnection> take(
      const std::string& origin, std::optional<std::chrono::milliseconds> used_within = std::nullopt) {
    std::vector<std::unique_ptr<PooledConnection>> closing;  // closed outside the lock
    std::unique_ptr<PooledConnection> found;
    {
      std::lock_guard lock(mutex_);
      const auto at = now();
      expire(at, closing);
      auto it = idle_.find(origin);
      while (it != idle_.end() && !it->second.empty() && !found) {
        if (used_within && at - it->second.back()->idle_since >= *used_within) break;
        auto candidate = std::move(it->second.back());
        it->second.pop_back();
        if (candidate->looks_closed())
          closing.push_back(std::move(candidate));
        else
          found = std::move(candidate);
      }
      if (it != idle_.end() && it->second.empty()) idle_.erase(it);
    }
    return found;
  }

  void put(const std::string& origin, std::unique_ptr<PooledConnection> connection) {
    std::vector<std::unique_ptr<PooledConnection>> closing;
    std::lock_guard lock(mutex_);
    if (closed_) {
      closing.push_back(std::move(connection));
      return;
    }
    auto now = this->now();
    connection->idle_since = now;
    auto& list = idle_[origin];
    list.push_back(std::move(connection));
    if (list.size() > per_origin_) {
      closing.push_back(std::move(list.front()));
      list.pop_front();
    }
    expire(now, closing);
    while (count() > total_) drop_oldest(closing);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return count();
  }

  void clear() {
    std::map<std::string, std::deque<std::unique_ptr<PooledConnection>>> closing;
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }

  // The connections' context is shutting down: they go now, while its services still stand, and
  // none is kept after.
  void close_for_good() {
    std::map<std::string, std::deque<std::unique_ptr<PooledConnection>>> closing;
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
  }

 private:
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& [origin, list] : idle_) n += list.size();
    return n;
  }
  void expire(HttpClock::time_point now, std::vector<std::unique_ptr<PooledConnection>>& closing) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (auto c = list.begin(); c != list.end();) {
        auto limit = std::min(idle_timeout_, (*c)->idle_limit.value_or(idle_timeout_));
        if (now - (*c)->idle_since >= limit || now - (*c)->opened >= max_age_) {
          closing.push_back(std::move(*c));
          c = list.erase(c);
        } else {
          ++c;
        }
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  void drop_oldest(std::vector<std::unique_ptr<PooledConnection>>& closing) {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (oldest == idle_.end() || it->second.front()->idle_since < oldest->second.front()->idle_since)
        oldest = it;
    if (oldest == idle_.end()) return;
    closing.push_back(std::move(oldest->second.front()));
    oldest->second.pop_front();
    if (oldest->second.empty()) idle_.erase(oldest);
  }

  const std::size_t per_origin_;
  const std::size_t total_;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::milliseconds max_age_;
  const std::shared_ptr<Clock> clock_;
  bool closed_ = false;  // guarded by mutex_
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::unique_ptr<PooledConnection>>> idle_;
};

namespace {

struct Exchange {
  HttpRequest request;
  Url url;
  std::string origin;
  HttpClock::time_point deadline;
  std::optional<std::uint64_t> body_limit;  // for whole bodies; nullopt when streamed
  HttpChunkHandler on_chunk;
  HttpHeadHandler on_head;
  HttpClientOptions options;
  bool decode = false;  // we asked for the codings we decode
};

// How one attempt on a connection ended, beside its result.
struct Attempt {
  bool nothing_received = false;  // failed before any byte of a response
  bool reusable = false;          // the response was read to its end and the server keeps the connection
  // The idle time the server announced in `Keep-Alive: timeout=N`, when it did.
  std::optional<std::chrono::seconds> server_idle;
};

std::optional<std::chrono::seconds> keep_alive_timeout(const HttpHeaders& headers) {
  auto field = headers.find("Keep-Alive");
  if (!field) return std::nullopt;
  auto at = field->find("timeout=");
  if (at == std::string_view::npos) return std::nullopt;
  long value = 0;
  bool digits = false;
  for (std::size_t i = at + 8; i < field->size() && (*field)[i] >= '0' && (*field)[i] <= '9'; ++i) {
    digits = true;
    value = std::min<long>(value * 10 + ((*field)[i] - '0'), 86400);
  }
  if (!digits) return std::nullopt;
  return std::chrono::seconds(value);
}

bool bodiless_status(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Writes the request and reads the response over an open stream (plain or TLS) whose lowest
// layer already carries the request's deadline.
template <class Stream>
asio::awaitable<std::expected<HttpResponseHead, NetError>> talk(Stream& stream, Exchange& ex,
                                                                Attempt& attempt, bool keep_body) {
  http::request<http::string_body> req;
  req.method_string(ex.request.method);
  req.target(ex.url.request_target());
  req.version(11);
  req.set(http::field::host, detail::host_field(ex.url));
  req.set(http::field::user_agent, ex.options.user_agent);
  if (!ex.options.keep_alive) req.set(http::field::connection, "close");
  if (ex.decode) req.set(http::field::accept_encoding, kAcceptedCodings);
  for (const auto& [name, value] : ex.request.headers.fields) req.insert(name, value);
  bool bodiless = ex.request.method == "GET" || ex.request.method == "HEAD";
  if (!ex.request.body.empty() || !bodiless) {
    // A request that may be sent again keeps its body for the second attempt.
    if (keep_body)
      req.body() = ex.request.body;
    else
      req.body() = std::move(ex.request.body);
    req.prepare_payload();
  }
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) {
    attempt.nothing_received = true;
    co_return std::unexpected(detail::transport_error(wec, "request"));
  }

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
  if (hec) {
    attempt.nothing_received = buffer.size() == 0 && !parser.got_some();
    co_return std::unexpected(detail::transport_error(hec, "response"));
  }

  HttpResponseHead head;
  head.status = parser.get().result_int();
  head.reason = std::string(parser.get().reason());
  for (const auto& field : parser.get().base())
    head.headers.add(std::string(field.name_string()), std::string(field.value()));

  std::unique_ptr<BodyDecoder> decoder;
  if (ex.decode && ex.request.method != "HEAD" && !bodiless_status(head.status)) {
    auto coding = content_coding(head.headers.find("Content-Encoding"));
    if (!coding) co_return std::unexpected(coding.error());
    std::size_t cap =
        ex.body_limit ? static_cast<std::size_t>(*ex.body_limit) : ex.options.max_decoded_stream_bytes;
    decoder = BodyDecoder::create(*coding, cap);
    if (decoder) {
      // The body handed on is the decoded one: its coding and length no longer describe it.
      std::erase_if(head.headers.fields, [](const auto& f) {
        return iequals(f.first, "Content-Encoding") || iequals(f.first, "Content-Length");
      });
    }
  }
  if (ex.on_head) {
    if (auto accepted = ex.on_head(head); !accepted) co_return std::unexpected(accepted.error());
  }
  DecodedSink deliver = [&ex](std::string_view piece) -> std::expected<void, NetError> {
    if (ex.on_chunk) return ex.on_chunk(piece);
    return {};
  };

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
    if (got > 0) {
      std::string_view piece(chunk.data(), got);
      auto accepted = decoder ? decoder->feed(piece, deliver) : deliver(piece);
      if (!accepted) co_return std::unexpected(accepted.error());
    }
  }
  if (decoder) {
    if (auto ended = decoder->finish(); !ended) co_return std::unexpected(ended.error());
  }
  attempt.server_idle = keep_alive_timeout(head.headers);
  attempt.reusable = ex.options.keep_alive && parser.get().keep_alive() && !parser.need_eof() &&
                     buffer.size() == 0 && head.status != 101;
  co_return head;
}

asio::awaitable<std::expected<HttpResponseHead, NetError>> talk_on(PooledConnection& conn, Exchange& ex,
                                                                   Attempt& attempt, bool keep_body) {
  if (conn.tls) co_return co_await talk(*conn.tls, ex, attempt, keep_body);
  co_return co_await talk(*conn.plain, ex, attempt, keep_body);
}

asio::awaitable<std::expected<std::unique_ptr<PooledConnection>, NetError>> open_connection(
    HttpStrand strand, const std::shared_ptr<asio::ssl::context>& tls, Exchange& ex) {
  // Awaitables are built before they are awaited: g++ 12 may destroy temporaries of a co_await
  // full-expression twice.
  auto resolving = detail::resolve_before(strand, ex.url, ex.deadline);
  auto endpoints = co_await std::move(resolving);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  beast::tcp_stream tcp_stream(strand);
  // Connecting has its own limit inside the request's deadline; after it, the one deadline covers
  // the rest of the exchange (tcp_stream keeps it for every later operation).
  tcp_stream.expires_at(std::min(ex.deadline, HttpClock::now() + ex.options.connect_timeout));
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
  // A kept connection carries request after request, each written as a head and then a body: with
  // Nagle's algorithm the body would wait for the peer's delayed acknowledgement of the head.
  boost::system::error_code nodelay_ec;
  tcp_stream.socket().set_option(tcp::no_delay(true), nodelay_ec);

  auto conn = std::make_unique<PooledConnection>(strand);
  if (ex.url.scheme() != "https") {
    conn->plain.emplace(std::move(tcp_stream));
    co_return conn;
  }
  conn->tls.emplace(std::move(tcp_stream), *tls);
  auto& stream = *conn->tls;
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
  co_return conn;
}

// A connection closed before any byte of the answer: the caller learns that no answer came, not
// that one was cut (whether the request reached the service is not known).
std::expected<HttpResponseHead, NetError> worded(std::expected<HttpResponseHead, NetError> result,
                                                 const Attempt& attempt) {
  if (!result && attempt.nothing_received && result.error().kind == NetErrorKind::closed)
    result.error().message = "The server closed the connection before the service answered.";
  return result;
}

// A connection that served its response to the end goes back to the pool, its timer stopped; any
// other is closed here, with the exchange that used it.
void settle(const std::shared_ptr<HttpClient::Pool>& pool, Exchange& ex,
            std::unique_ptr<PooledConnection> conn, const Attempt& attempt);

asio::awaitable<std::expected<HttpResponseHead, NetError>> run_exchange(
    HttpStrand strand, std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<HttpClient::Pool> pool,
    std::unique_ptr<PooledConnection> reused, Exchange ex) {
  const bool retry_allowed = safe_to_repeat(ex.request);
  if (reused) {
    reused->lowest().expires_at(ex.deadline);
    Attempt attempt;
    auto talking = talk_on(*reused, ex, attempt, retry_allowed);
    auto result = co_await std::move(talking);
    const bool stale = !result && attempt.nothing_received && result.error().kind != NetErrorKind::timeout &&
                       result.error().kind != NetErrorKind::aborted;
    if (result || !stale || !retry_allowed || HttpClock::now() >= ex.deadline) {
      settle(pool, ex, std::move(reused), attempt);
      co_return worded(std::move(result), attempt);
    }
    // The server had closed the connection while it waited: once more on a new one.
    reused.reset();
  }
  auto opening = open_connection(strand, tls, ex);
  auto conn = co_await std::move(opening);
  if (!conn) co_return std::unexpected(conn.error());
  (*conn)->opened = pool->now();
  Attempt attempt;
  auto talking = talk_on(**conn, ex, attempt, false);
  auto result = co_await std::move(talking);
  settle(pool, ex, std::move(*conn), attempt);
  co_return worded(std::move(result), attempt);
}

asio::awaitable<std::expected<HttpResponseHead, NetError>> start_exchange(
    asio::any_io_executor executor, HttpClientOptions options, std::shared_ptr<asio::ssl::context> tls,
    std::shared_ptr<HttpClient::Pool> pool, HttpRequest request, std::chrono::milliseconds timeout,
    HttpChunkHandler on_chunk, HttpHeadHandler on_head, std::optional<std::uint64_t> body_limit) {
  auto deadline = HttpClock::now() + timeout;
  auto url = detail::check_client_url(request.url, "https", "http", options.allow_plain_loopback);
  if (!url) co_return std::unexpected(url.error());
  if (auto ok = detail::check_header_fields(request.headers); !ok) co_return std::unexpected(ok.error());
  bool method_ok = !request.method.empty();
  for (char c : request.method) method_ok = method_ok && c >= 'A' && c <= 'Z';
  if (!method_ok)
    co_return std::unexpected(NetError{NetErrorKind::protocol, "The request method is not valid."});

  const bool decode = !request.headers.find("Accept-Encoding");
  std::string origin = origin_key(*url);
  Exchange ex{std::move(request),  std::move(*url),    origin,  deadline, body_limit,
              std::move(on_chunk), std::move(on_head), options, decode};
  std::unique_ptr<PooledConnection> reused;
  if (options.keep_alive)
    reused =
        safe_to_repeat(ex.request) ? pool->take(origin) : pool->take(origin, options.unsafe_reuse_window);
  // A reused connection's socket belongs to its strand; a new one gets a strand of its own.
  HttpStrand strand = reused ? reused->strand : asio::make_strand(executor);
  auto exchange =
      run_on(strand, run_exchange(strand, std::move(tls), std::move(pool), std::move(reused), std::move(ex)));
  co_return co_await std::move(exchange);
}

void settle(const std::shared_ptr<HttpClient::Pool>& pool, Exchange& ex,
            std::unique_ptr<PooledConnection> conn, const Attempt& attempt) {
  if (!attempt.reusable) return;
  if (attempt.server_idle) {
    // A second's margin: the server counts from its write, we from our read.
    auto limit = *attempt.server_idle - std::chrono::seconds(1);
    if (limit <= std::chrono::seconds(0)) return;
    conn->idle_limit = limit;
  }
  conn->lowest().expires_never();
  ++conn->served;
  pool->put(ex.origin, std::move(conn));
}

}  // namespace

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

namespace {

// The pools of the clients on one execution context. An idle connection's strand and socket belong
// to that context's services, so the connections must go when it shuts down, not when their client
// does (a client may outlive the runtime it was made on).
class IdleConnectionsService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit IdleConnectionsService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void add(std::weak_ptr<HttpClient::Pool> pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const auto& p) { return p.expired(); });
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<HttpClient::Pool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (auto& p : pools)
      if (auto pool = p.lock()) pool->close_for_good();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<HttpClient::Pool>> pools_;  // guarded by mutex_
};

asio::execution_context::id IdleConnectionsService::id;

}  // namespace

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options,
                       std::shared_ptr<asio::ssl::context> tls)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      tls_(std::move(tls)),
      pool_(std::make_shared<Pool>(options_)) {
  asio::use_service<IdleConnectionsService>(asio::query(executor_, asio::execution::context)).add(pool_);
}

HttpClient::~HttpClient() {
  pool_->clear();
}

std::size_t HttpClient::idle_connections() const {
  return pool_->size();
}

void HttpClient::close_idle() {
  pool_->clear();
}

std::expected<std::shared_ptr<HttpClient>, NetError> HttpClient::create(asio::any_io_executor executor,
                                                                        HttpClientOptions options) {
  auto tls = make_tls_client_context(options.tls);
  if (!tls) return std::unexpected(tls.error());
  return std::make_shared<HttpClient>(std::move(executor), std::move(options), std::move(*tls));
}

asio::awaitable<std::expected<HttpResponseHead, NetError>> HttpClient::send_streamed(
    HttpRequest request, std::chrono::milliseconds timeout, HttpChunkHandler on_chunk,
    HttpHeadHandler on_head) {
  auto exchange = start_exchange(executor_, options_, tls_, pool_, std::move(request), timeout,
                                 std::move(on_chunk), std::move(on_head), std::nullopt);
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
  auto exchange = start_exchange(executor_, options_, tls_, pool_, std::move(request), timeout,
                                 std::move(collect), {}, limit);
  auto head = co_await std::move(exchange);
  if (!head) co_return std::unexpected(head.error());
  co_return HttpResponse{head->status, std::move(head->headers), std::move(*body)};
}

}  // namespace quorval::core
