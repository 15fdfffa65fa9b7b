#include "test_server.h"
#include <array>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quorval::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One stream type for a plain and a TLS connection, its handlers and buffers erased, so Beast's
// HTTP and WebSocket operations are compiled once, not once per transport (they were most of this
// file's compile time, the longest of every build).
//
// A completion handler of one type whatever it wraps, keeping the wrapped one's executor (Asio's own
// erased handler cannot be posted by Beast in this Boost).
template <class... Args>
class Erased {
 public:
  using executor_type = asio::any_io_executor;
  template <class Handler>
  Erased(Handler&& handler, const executor_type& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)), call_(std::forward<Handler>(handler)) {}
  executor_type get_executor() const noexcept { return executor_; }
  void operator()(Args... args) { call_(std::move(args)...); }

 private:
  executor_type executor_;
  std::move_only_function<void(Args...)> call_;
};

class Conn {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = Erased<beast::error_code, std::size_t>;
  using DoneHandler = Erased<beast::error_code>;

  explicit Conn(beast::tcp_stream plain) : plain_(std::move(plain)) {}
  explicit Conn(beast::ssl_stream<beast::tcp_stream> tls) : tls_(std::move(tls)) {}

  executor_type get_executor() { return lowest().get_executor(); }
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::mutable_buffer> bufs) {
          read_some(std::move(bufs), IoHandler(std::move(handler), get_executor()));
        },
        token,
        std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(buffers),
                                          asio::buffer_sequence_end(buffers)));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::const_buffer> bufs) {
          write_some(std::move(bufs), IoHandler(std::move(handler), get_executor()));
        },
        token,
        std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers),
                                        asio::buffer_sequence_end(buffers)));
  }

  // What Beast does to the transport when a WebSocket times out or fails.
  friend void beast_close_socket(Conn& conn) { conn.lowest().close(); }
  // The WebSocket stream's closing handshake with the transport underneath.
  // (Beast's own overloads for the transports are found by argument-dependent lookup.)
  friend void teardown(beast::role_type role, Conn& conn, beast::error_code& ec) {
    if (conn.tls_)
      teardown(role, *conn.tls_, ec);
    else
      teardown(role, *conn.plain_, ec);
  }
  template <class Token>
  friend void async_teardown(beast::role_type role, Conn& conn, Token&& token) {
    conn.teardown_async(role, DoneHandler(std::forward<Token>(token), conn.get_executor()));
  }

 private:
  void read_some(std::vector<asio::mutable_buffer> bufs, IoHandler handler) {
    if (tls_)
      tls_->async_read_some(std::move(bufs), std::move(handler));
    else
      plain_->async_read_some(std::move(bufs), std::move(handler));
  }
  void write_some(std::vector<asio::const_buffer> bufs, IoHandler handler) {
    if (tls_)
      tls_->async_write_some(std::move(bufs), std::move(handler));
    else
      plain_->async_write_some(std::move(bufs), std::move(handler));
  }
  void teardown_async(beast::role_type role, DoneHandler handler) {
    if (tls_)
      async_teardown(role, *tls_, std::move(handler));
    else
      async_teardown(role, *plain_, std::move(handler));
  }

  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
};

// Fixed after construction: options, ioc, acceptor, tls_ctx, port. Guarded by mutex: routes,
// sockets, logs, counters. The held timer lives on the server thread only.
struct TestServer::Impl {
  TestServerOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls_ctx;
  std::uint16_t port = 0;
  std::thread thread;
  asio::steady_timer held{ioc, asio::steady_timer::time_point::max()};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::string, WsScript> ws_scripts;
  std::vector<RecordedRequest> log;
  std::vector<WsReceived> ws_log;
  std::vector<WsClose> ws_close_log;
  std::size_t closed = 0;
  std::size_t accepted = 0;

  void record(RecordedRequest r) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(r));
    changed.notify_all();
  }
  void record_ws(WsReceived r) {
    std::lock_guard lock(mutex);
    ws_log.push_back(std::move(r));
    changed.notify_all();
  }
  void connection_ended() {
    std::lock_guard lock(mutex);
    ++closed;
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  // Coroutines hold no reference to the Impl: the io_context, destroyed with the Impl, destroys
  // every suspended one, so a reference would keep the Impl alive forever.
  asio::awaitable<void> serve(tcp::socket socket) {
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex);
      number = ++accepted;
    }
    beast::tcp_stream stream(std::move(socket));
    if (!tls_ctx) {
      auto op = serve_stream(Conn(std::move(stream)), std::string{}, number);
      co_await std::move(op);
    } else {
      beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *tls_ctx);
      beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(10));
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
      beast::get_lowest_layer(tls).expires_never();
      if (!ec) {
        const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
        auto op = serve_stream(Conn(std::move(tls)), std::string(sni ? sni : ""), number);
        co_await std::move(op);
      }
    }
    connection_ended();
  }

  asio::awaitable<void> serve_stream(Conn stream, std::string sni, std::size_t number) {
    beast::flat_buffer buffer;
    for (std::size_t served = 0;; ++served) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      if (served > 0 && options.idle_close.count() > 0) stream.lowest().expires_after(options.idle_close);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      (void)n;
      stream.lowest().expires_never();
      if (ec) co_return;
      auto req = parser.release();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req.base())
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      rec.sni = sni;
      rec.connection = number;
      std::string path = rec.target.substr(0, rec.target.find('?'));

      if (websocket::is_upgrade(req)) {
        rec.websocket = true;
        record(rec);
        std::optional<WsScript> script;
        {
          std::lock_guard lock(mutex);
          if (auto it = ws_scripts.find(path); it != ws_scripts.end()) script = it->second;
        }
        if (!script) {
          Route missing{404, {}, "no such WebSocket"};
          co_await respond(stream, missing, false);
          co_return;
        }
        if (script->hold) co_await held.async_wait(tuple_awaitable);
        if (script->refuse_status) {
          Route refusal{*script->refuse_status, script->refuse_headers, script->refuse_body};
          co_await respond(stream, refusal, false);
          co_return;
        }
        websocket::stream<Conn> ws(std::move(stream));
        ws.read_message_max(script->max_message_bytes);
        auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
        if (aec) co_return;
        co_await run_ws(ws, *script, rec.target);
        co_return;
      }

      // The reply is chosen before the request shows in the log, so a test that waits for the
      // request may switch the route at once without changing the reply to it.
      std::optional<Route> route;
      {
        std::lock_guard lock(mutex);
        if (auto it = routes.find({rec.method, path}); it != routes.end()) route = it->second;
      }
      if (!route) route = Route{404, {}, "not found"};
      rec.dropped = route->drop || (route->drop_if_reused && served > 0);
      record(rec);
      if (route->delay.count() > 0) {
        asio::steady_timer t(ioc, route->delay);
        co_await t.async_wait(tuple_awaitable);
      }
      if (route->hold) co_await held.async_wait(tuple_awaitable);
      if (route->drop || (route->drop_if_reused && served > 0)) {
        stream.lowest().close();
        co_return;
      }
      const bool keep = options.keep_alive && req.keep_alive();
      co_await respond(stream, *route, keep);
      if (!keep) co_return;
    }
  }

  asio::awaitable<void> respond(Conn& stream, const Route& route, bool keep) {
    http::response<http::string_body> res;
    res.result(route.status);
    res.version(11);
    for (const auto& [k, v] : route.headers) res.insert(k, v);
    res.body() = route.body;
    res.keep_alive(keep);
    res.prepare_payload();
    co_await http::async_write(stream, res, tuple_awaitable);
    if (keep) co_return;
    beast::error_code ec;
    stream.lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    // Let the client read everything before the socket goes.
    beast::flat_buffer drain;
    stream.lowest().expires_after(std::chrono::seconds(5));
    co_await stream.lowest().async_read_some(drain.prepare(1024), tuple_awaitable);
  }

  using WsStream = websocket::stream<Conn>;
  asio::awaitable<void> run_ws(WsStream& ws, const WsScript& script, const std::string& target) {
    for (const auto& step : script.steps) {
      if (auto* t = std::get_if<WsSendText>(&step)) {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(t->text), tuple_awaitable);
        if (ec) co_return;
      } else if (auto* b = std::get_if<WsSendBinary>(&step)) {
        ws.binary(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(b->data), tuple_awaitable);
        if (ec) co_return;
      } else if (auto* p = std::get_if<WsSendPing>(&step)) {
        auto [ec] = co_await ws.async_ping(websocket::ping_data(p->payload.c_str()), tuple_awaitable);
        if (ec) co_return;
      } else if (auto* c = std::get_if<WsClose>(&step)) {
        websocket::close_reason reason;
        if (c->code) {
          reason.code = static_cast<websocket::close_code>(*c->code);
          reason.reason = websocket::reason_string(c->reason.c_str());
        }
        co_await ws.async_close(reason, tuple_awaitable);
        co_return;
      } else if (std::holds_alternative<WsReceive>(step)) {
        if (!co_await read_one(ws, target)) co_return;
      } else if (std::holds_alternative<WsSilence>(step)) {
        break;
      } else if (std::holds_alternative<WsDrop>(step)) {
        ws.next_layer().lowest().close();
        co_return;
      } else if (std::holds_alternative<WsDeaf>(step)) {
        // Bytes are taken off the socket below the WebSocket layer, so nothing is answered.
        std::array<char, 4096> sink;
        for (;;) {
          auto [ec, n] =
              co_await ws.next_layer().lowest().async_read_some(asio::buffer(sink), tuple_awaitable);
          if (ec) co_return;
        }
      } else if (std::holds_alternative<WsStall>(step)) {
        // A small receive buffer, never read: the peer's sends stop once its own buffer is full too.
        boost::system::error_code ignored;
        ws.next_layer().lowest().socket().set_option(asio::socket_base::receive_buffer_size(4096), ignored);
        asio::steady_timer never(ws.get_executor(), std::chrono::hours(24));
        (void)co_await never.async_wait(tuple_awaitable);
        co_return;
      }
    }
    // After the script: read and log until the client leaves.
    while (co_await read_one(ws, target)) {
    }
  }

  asio::awaitable<bool> read_one(WsStream& ws, const std::string& target) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    (void)n;
    if (ec == websocket::error::closed) {
      WsClose close;
      if (ws.reason().code != websocket::close_code::none)
        close.code = static_cast<std::uint16_t>(ws.reason().code);
      close.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      std::lock_guard lock(mutex);
      ws_close_log.push_back(std::move(close));
      changed.notify_all();
    }
    if (ec) co_return false;
    record_ws(WsReceived{target, ws.got_text(), beast::buffers_to_string(buffer.data())});
    co_return true;
  }

  bool wait(std::chrono::milliseconds timeout, const std::function<bool()>& done) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
};

TestServer::TestServer(TestServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls_ctx.emplace(asio::ssl::context::tls_server);
    impl_->tls_ctx->use_certificate_chain(asio::buffer(impl_->options.tls->server_cert_pem));
    impl_->tls_ctx->use_private_key(asio::buffer(impl_->options.tls->server_key_pem),
                                    asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TestServer::~TestServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t TestServer::port() const {
  return impl_->port;
}

std::string TestServer::base_url(const std::string& host) const {
  return std::string(impl_->tls_ctx ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

std::string TestServer::ws_base_url(const std::string& host) const {
  return std::string(impl_->tls_ctx ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port);
}

void TestServer::route(const std::string& method, const std::string& path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(route);
}

void TestServer::websocket(const std::string& path, WsScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_scripts[path] = std::move(script);
}

void TestServer::release_held() {
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->held.cancel(); });
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<WsReceived> TestServer::ws_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_log;
}

bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->log.size() >= count; });
}

bool TestServer::wait_for_ws_received(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->ws_log.size() >= count; });
}

std::vector<WsClose> TestServer::ws_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_close_log;
}

bool TestServer::wait_for_ws_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->ws_close_log.size() >= count; });
}

std::size_t TestServer::closed_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::size_t TestServer::accepted_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool TestServer::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->closed >= count; });
}

}  // namespace quorval::test
