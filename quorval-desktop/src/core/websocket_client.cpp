#include "core/websocket_client.h"

#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/net_detail.h"
#include "core/run_on.h"

namespace quorval::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// How long a close handshake may take before the socket is dropped.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

template <class NextLayer>
class Connection final : public WebSocketConnection,
                         public std::enable_shared_from_this<Connection<NextLayer>> {
 public:
  template <class... Args>
  Connection(Strand strand, const WebSocketOptions& options, Args&&... next_layer_args)
      : strand_(strand),
        options_(options),
        ws_(std::forward<Args>(next_layer_args)...),
        write_lock_(strand, 1) {}

  // Fixed after construction: strand_, options_. Everything else is touched only on strand_.
  Strand strand_;
  WebSocketOptions options_;
  websocket::stream<NextLayer> ws_;
  // Holds one token while a write (data, ping, close) is in flight; Beast allows one at a time.
  asio::experimental::channel<void(boost::system::error_code)> write_lock_;
  std::function<void(WebSocketControlKind, std::string_view)> control_handler_;

  void install_control_callback() {
    std::weak_ptr<Connection> weak = this->shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto self = weak.lock();
      if (!self) return;
      self->mark_received();
      if (!self->control_handler_ || kind == websocket::frame_type::close) return;
      self->control_handler_(
          kind == websocket::frame_type::ping ? WebSocketControlKind::ping : WebSocketControlKind::pong,
          std::string_view(payload.data(), payload.size()));
    });
  }

  // The coroutines that touch the stream take what they use as parameters: a coroutine lambda's
  // captures live in the lambda object, not in the coroutine's frame.
  static asio::awaitable<std::expected<WebSocketMessage, NetError>> read_on_strand(
      std::shared_ptr<Connection> self) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed) {
      self->mark_received();
      const auto& reason = self->ws_.reason();
      WebSocketMessage message;
      message.kind = WebSocketMessageKind::close;
      if (reason.code != websocket::close_code::none)
        message.close_code = static_cast<std::uint16_t>(reason.code);
      message.close_reason = std::string(reason.reason.data(), reason.reason.size());
      co_return message;
    }
    if (ec) co_return std::unexpected(detail::transport_error(ec, "WebSocket read"));
    self->mark_received();
    WebSocketMessage message;
    message.kind = self->ws_.got_text() ? WebSocketMessageKind::text : WebSocketMessageKind::binary;
    message.data = beast::buffers_to_string(buffer.data());
    co_return message;
  }

  asio::awaitable<std::expected<WebSocketMessage, NetError>> read() override {
    // On the connection's strand, whichever task reads; an abort of that task reaches the read there.
    // Built before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
    auto op = run_on(strand_, read_on_strand(this->shared_from_this()));
    co_return co_await std::move(op);
  }

  enum class WriteKind { text, binary, ping, close };

  static asio::awaitable<std::expected<void, NetError>> write_on_strand(std::shared_ptr<Connection> self,
                                                                        WriteKind kind, std::string data,
                                                                        std::optional<std::uint16_t> code) {
    // The deadline covers the wait behind an earlier write as well: a stalled peer fails every
    // queued send within the limit, never one limit after another.
    asio::steady_timer deadline(self->strand_, self->options_.send_timeout);
    auto timed_out = std::make_shared<bool>(false);
    deadline.async_wait([weak = std::weak_ptr<Connection>(self), timed_out](boost::system::error_code wec) {
      if (wec) return;
      auto conn = weak.lock();
      if (!conn) return;
      *timed_out = true;
      conn->drop_socket();
    });
    auto stalled = [&] {
      return NetError{NetErrorKind::timeout, "The peer stopped reading; the connection was dropped."};
    };
    auto [lock_ec] = co_await self->write_lock_.async_send(boost::system::error_code{},
                                                           asio::as_tuple(asio::use_awaitable));
    if (lock_ec) co_return std::unexpected(NetError{NetErrorKind::aborted, "The connection was closed."});
    if (*timed_out) {
      self->write_lock_.try_receive([](boost::system::error_code) {});
      co_return std::unexpected(stalled());
    }
    beast::error_code ec;
    switch (kind) {
      case WriteKind::text:
      case WriteKind::binary: {
        self->ws_.text(kind == WriteKind::text);
        auto [wec, n] =
            co_await self->ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        ec = wec;
        break;
      }
      case WriteKind::ping: {
        if (data.size() > 125) {
          ec = websocket::error::bad_control_size;
          break;
        }
        auto [pec] = co_await self->ws_.async_ping(websocket::ping_data(data.c_str()),
                                                   asio::as_tuple(asio::use_awaitable));
        ec = pec;
        break;
      }
      case WriteKind::close: {
        websocket::close_reason reason;
        reason.code = code ? static_cast<websocket::close_code>(*code) : websocket::close_code::none;
        if (code && data.size() <= 123) reason.reason = websocket::reason_string(data.c_str());
        auto [cec] = co_await self->ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
        ec = cec;
        break;
      }
    }
    deadline.cancel();
    self->write_lock_.try_receive([](boost::system::error_code) {});
    if (*timed_out) co_return std::unexpected(stalled());
    if (ec) co_return std::unexpected(detail::transport_error(ec, "WebSocket write"));
    co_return std::expected<void, NetError>{};
  }

  asio::awaitable<std::expected<void, NetError>> write(WriteKind kind, std::string data,
                                                       std::optional<std::uint16_t> code = std::nullopt) {
    auto op = run_on(strand_, write_on_strand(this->shared_from_this(), kind, std::move(data), code));
    co_return co_await std::move(op);
  }

  asio::awaitable<std::expected<void, NetError>> send_text(std::string text) override {
    auto op = write(WriteKind::text, std::move(text));
    co_return co_await std::move(op);
  }
  asio::awaitable<std::expected<void, NetError>> send_binary(std::string data) override {
    auto op = write(WriteKind::binary, std::move(data));
    co_return co_await std::move(op);
  }
  asio::awaitable<std::expected<void, NetError>> ping(std::string payload) override {
    auto op = write(WriteKind::ping, std::move(payload));
    co_return co_await std::move(op);
  }
  asio::awaitable<std::expected<void, NetError>> close(std::optional<std::uint16_t> code,
                                                       std::string reason) override {
    auto op = write(WriteKind::close, std::move(reason), code);
    co_return co_await std::move(op);
  }

  // On the strand: ends every pending operation of the stream.
  void drop_socket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  void abort() override {
    auto self = this->shared_from_this();
    asio::post(strand_, [self] { self->drop_socket(); });
  }

  void set_control_handler(std::function<void(WebSocketControlKind, std::string_view)> handler) override {
    control_handler_ = std::move(handler);
  }
};

WebSocketConnectError connect_error(NetError error) {
  return WebSocketConnectError{std::move(error), std::nullopt};
}

template <class NextLayer>
asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, WebSocketConnectError>> open(
    std::shared_ptr<Connection<NextLayer>> conn, Url url, WebSocketConnectRequest request,
    std::chrono::steady_clock::time_point deadline) {
  auto resolving = detail::resolve_before(conn->strand_, url, deadline);
  auto endpoints = co_await std::move(resolving);
  if (!endpoints) co_return std::unexpected(connect_error(endpoints.error()));

  auto& tcp_layer = beast::get_lowest_layer(conn->ws_);
  tcp_layer.expires_at(deadline);
  auto [cec, ep] = co_await tcp_layer.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) {
    if (cec == beast::error::timeout)
      co_return std::unexpected(connect_error({NetErrorKind::timeout, "The connection timed out."}));
    co_return std::unexpected(
        connect_error({NetErrorKind::connect, "Could not connect to " + detail::host_field(url) + "."}));
  }
  // Before the upgrade request, which carries the token in its query.
  if (auto ours = detail::check_loopback_peer(tcp_layer.socket(), url); !ours)
    co_return std::unexpected(connect_error(ours.error()));
  beast::error_code opt_ec;
  tcp_layer.socket().set_option(tcp::no_delay(conn->options_.tcp_no_delay), opt_ec);

  if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
    auto& tls_layer = conn->ws_.next_layer();
    if (auto prepared = prepare_tls_connection(tls_layer.native_handle(), url.host(), url.port_or_default());
        !prepared)
      co_return std::unexpected(connect_error(prepared.error()));
    auto [tec] = co_await tls_layer.async_handshake(asio::ssl::stream_base::client,
                                                    asio::as_tuple(asio::use_awaitable));
    if (tec) {
      if (tec == beast::error::timeout)
        co_return std::unexpected(connect_error({NetErrorKind::timeout, "The connection timed out."}));
      long verify = SSL_get_verify_result(tls_layer.native_handle());
      if (verify != X509_V_OK)
        co_return std::unexpected(connect_error(
            {NetErrorKind::tls, "The certificate of " + url.host() +
                                    " was not accepted: " + X509_verify_cert_error_string(verify) + "."}));
      co_return std::unexpected(
          connect_error({NetErrorKind::tls, "The TLS handshake with " + url.host() + " failed."}));
    }
  }

  conn->ws_.read_message_max(conn->options_.max_message_bytes);
  conn->ws_.auto_fragment(true);
  conn->ws_.write_buffer_bytes(std::max<std::size_t>(conn->options_.max_frame_bytes, 8));
  conn->ws_.set_option(
      websocket::stream_base::decorator([headers = std::move(request.headers)](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "quorval-desktop");
        for (const auto& [name, value] : headers.fields) req.set(name, value);
      }));

  websocket::response_type response;
  const std::string host = detail::host_field(url);
  const std::string target = url.request_target();
  auto [hec] =
      co_await conn->ws_.async_handshake(response, host, target, asio::as_tuple(asio::use_awaitable));
  if (hec == websocket::error::upgrade_declined) {
    UpgradeRefusal refusal;
    refusal.status = response.result_int();
    for (const auto& field : response.base())
      refusal.headers.add(std::string(field.name_string()), std::string(field.value()));
    refusal.body = response.body();
    co_return std::unexpected(WebSocketConnectError{
        NetError{NetErrorKind::upgrade_refused, "The server refused the WebSocket upgrade with status " +
                                                    std::to_string(refusal.status) + "."},
        std::move(refusal)});
  }
  if (hec) {
    auto error = detail::transport_error(hec, "WebSocket upgrade");
    co_return std::unexpected(connect_error(std::move(error)));
  }

  // From here the WebSocket's own timers apply; the connect deadline is over.
  tcp_layer.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseTimeout;
  timeouts.idle_timeout =
      conn->options_.read_timeout ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        *conn->options_.read_timeout)
                                  : websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  conn->ws_.set_option(timeouts);
  conn->install_control_callback();
  co_return std::shared_ptr<WebSocketConnection>(conn);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, WebSocketConnectError>> connect_websocket(
    asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls, WebSocketConnectRequest request,
    WebSocketOptions options) {
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  auto url = detail::check_client_url(request.url, "wss", "ws", options.allow_plain_loopback);
  if (!url) co_return std::unexpected(connect_error(url.error()));
  if (auto ok = detail::check_header_fields(request.headers); !ok)
    co_return std::unexpected(connect_error(ok.error()));

  auto strand = asio::make_strand(executor);
  if (url->scheme() == "ws") {
    auto conn = std::make_shared<Connection<beast::tcp_stream>>(strand, options, strand);
    auto op = run_on(strand, open(conn, std::move(*url), std::move(request), deadline));
    co_return co_await std::move(op);
  }
  if (!tls) {
    auto made = make_tls_client_context(TlsOptions{});
    if (!made) co_return std::unexpected(connect_error(made.error()));
    tls = std::move(*made);
  }
  auto conn =
      std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(strand, options, strand, *tls);
  // The SSL object holds its own reference to the context, so `tls` may go away before the stream.
  auto op = run_on(strand, open(conn, std::move(*url), std::move(request), deadline));
  co_return co_await std::move(op);
}

}  // namespace quorval::core
