#include "worker/link_net.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/websocket_client.h"
#include "worker/gateway.h"

namespace quorval::worker {

namespace asio = boost::asio;

namespace {

std::chrono::milliseconds to_ms(core::Duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

class NetGatewaySocket final : public GatewaySocket {
 public:
  explicit NetGatewaySocket(std::shared_ptr<core::WebSocketConnection> conn) : conn_(std::move(conn)) {}
  ~NetGatewaySocket() override {
    if (!closing_) conn_->abort();
  }

  asio::awaitable<std::expected<GatewayMessage, GatewayReadError>> read() override {
    auto r = co_await conn_->read();
    if (!r) {
      switch (r.error().kind) {
        case core::NetErrorKind::too_large:
          co_return std::unexpected(GatewayReadError::too_large);
        case core::NetErrorKind::closed:
          co_return std::unexpected(GatewayReadError::ended);
        default:
          co_return std::unexpected(GatewayReadError::failed);
      }
    }
    GatewayMessage m;
    switch (r->kind) {
      case core::WebSocketMessageKind::text:
        m.kind = GatewayMessage::Kind::text;
        break;
      case core::WebSocketMessageKind::binary:
        m.kind = GatewayMessage::Kind::binary;
        break;
      case core::WebSocketMessageKind::close:
        m.kind = GatewayMessage::Kind::close;
        break;
    }
    m.data = std::move(r->data);
    m.close_code = r->close_code;
    co_return std::expected<GatewayMessage, GatewayReadError>(std::move(m));
  }

  asio::awaitable<bool> send_text(std::string text) override {
    auto r = co_await conn_->send_text(std::move(text));
    co_return r.has_value();
  }

  // The close frame goes out on a task of its own that then drops the connection: the link ends at
  // once instead of waiting for the peer's half of the close handshake.
  asio::awaitable<void> close_normal() override {
    closing_ = true;
    auto ex = co_await asio::this_coro::executor;
    auto closing = [](std::shared_ptr<core::WebSocketConnection> conn) -> asio::awaitable<void> {
      auto op = conn->close(std::uint16_t{1000}, std::string());
      (void)co_await std::move(op);
      conn->abort();
    };
    asio::co_spawn(ex, closing(conn_), asio::detached);
  }

  void set_control_observer(std::function<void()> observer) override {
    conn_->set_control_handler(
        [observer = std::move(observer)](core::WebSocketControlKind, std::string_view) { observer(); });
  }

 private:
  std::shared_ptr<core::WebSocketConnection> conn_;
  bool closing_ = false;
};

}  // namespace

asio::awaitable<std::expected<DeviceHttpResponse, DeviceHttpFailure>> NetDeviceHttpClient::post(
    DeviceHttpRequest request) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = std::move(request.url);
  for (auto& [k, v] : request.headers) req.headers.add(std::move(k), std::move(v));
  req.body = std::move(request.body);
  req.repeatable = request.repeatable;
  auto r = co_await core::with_timeout(clock_, request.timeout,
                                       client_->send(std::move(req), to_ms(request.timeout)));
  if (!r || !*r) {
    // A body cut short after a 2xx head cannot be told apart here from a failed exchange; both
    // count as no usable answer.
    co_return std::unexpected(DeviceHttpFailure::no_response);
  }
  core::HttpResponse& res = **r;
  DeviceHttpResponse out;
  out.status = static_cast<std::uint16_t>(res.status);
  // A 409's body may say the task has ended (read by the device API, capped at 64 KiB there).
  if ((res.status >= 200 && res.status <= 299) || res.status == 409) out.body = std::move(res.body);
  co_return std::expected<DeviceHttpResponse, DeviceHttpFailure>(std::move(out));
}

std::expected<std::shared_ptr<NetDeviceHttpClient>, core::NetError> make_device_http_client(
    asio::any_io_executor executor, core::Clock& clock, bool allow_local_dev, core::TlsOptions tls) {
  core::HttpClientOptions options;
  options.tls = std::move(tls);
  options.allow_plain_loopback = allow_local_dev;
  auto client = core::HttpClient::create(std::move(executor), std::move(options));
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<NetDeviceHttpClient>(std::move(*client), clock);
}

asio::awaitable<std::expected<std::shared_ptr<GatewaySocket>, LinkEndReason>> NetGatewayConnector::connect(
    std::string url) {
  core::WebSocketOptions options;
  options.max_message_bytes = 65536;
  options.max_frame_bytes = 65536;
  options.read_buffer_bytes = 131072;
  options.allow_plain_loopback = allow_local_dev_;
  options.tcp_no_delay = false;
  options.send_timeout = send_timeout_.value_or(to_ms(kSendTimeout));
  core::WebSocketConnectRequest request;
  request.url = std::move(url);
  request.timeout = to_ms(kConnectTimeout);
  auto r = co_await core::connect_websocket(executor_, tls_, std::move(request), options);
  if (r) co_return std::shared_ptr<GatewaySocket>(std::make_shared<NetGatewaySocket>(std::move(*r)));
  const auto& e = r.error();
  if (e.error.kind == core::NetErrorKind::upgrade_refused && e.refusal) {
    co_return std::unexpected(e.refusal->status == 404 ? LinkEndReason::unavailable
                                                       : LinkEndReason::fallback_long_poll);
  }
  if (e.error.kind == core::NetErrorKind::protocol)
    co_return std::unexpected(LinkEndReason::fallback_long_poll);
  co_return std::unexpected(LinkEndReason::unreachable);
}

}  // namespace quorval::worker
