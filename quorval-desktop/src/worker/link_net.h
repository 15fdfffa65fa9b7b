#pragma once

// The device link's HTTP client and gateway connector on the program's network clients
// (core::HttpClient, core::connect_websocket). Time-outs are measured on the injected clock as well
// as by the clients themselves, so a sped-up clock shortens them in tests.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/net_error.h"
#include "core/tls.h"
#include "worker/device_http.h"
#include "worker/gateway_socket.h"

namespace quorval::worker {

class NetDeviceHttpClient final : public DeviceHttpClient {
 public:
  NetDeviceHttpClient(std::shared_ptr<core::HttpClient> client, core::Clock& clock)
      : client_(std::move(client)), clock_(clock) {}
  boost::asio::awaitable<std::expected<DeviceHttpResponse, DeviceHttpFailure>> post(
      DeviceHttpRequest request) override;

 private:
  std::shared_ptr<core::HttpClient> client_;
  core::Clock& clock_;
};

// The worker's HTTP client: no redirects followed, plain http only with `allow_local_dev` (and then
// only to loopback hosts).
std::expected<std::shared_ptr<NetDeviceHttpClient>, core::NetError> make_device_http_client(
    boost::asio::any_io_executor executor, core::Clock& clock, bool allow_local_dev,
    core::TlsOptions tls = {});

// Opens the gateway WebSocket with the gateway settings.
class NetGatewayConnector final : public GatewayConnector {
 public:
  // A peer that stops reading fails a send after `send_timeout` (real time: the socket's own timer);
  // none: the gateway's 15 s.
  NetGatewayConnector(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls,
                      bool allow_local_dev,
                      std::optional<std::chrono::milliseconds> send_timeout = std::nullopt)
      : executor_(std::move(executor)),
        tls_(std::move(tls)),
        allow_local_dev_(allow_local_dev),
        send_timeout_(send_timeout) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<GatewaySocket>, LinkEndReason>> connect(
      std::string url) override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  bool allow_local_dev_;
  std::optional<std::chrono::milliseconds> send_timeout_;
};

}  // namespace quorval::worker
