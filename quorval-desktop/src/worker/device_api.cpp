#include "worker/device_api.h"

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "worker/service_address.h"

namespace quorval::worker {

boost::asio::awaitable<std::expected<DeviceReply, DeviceError>> post_device_json(
    DeviceHttpClient& http, bool allow_local_dev, const Stored& credential,
    const std::vector<std::string>& segments, const core::JsonValue& body, core::Duration timeout,
    std::string_view service_domain) {
  using K = DeviceError::Kind;
  auto url = device_api_url(credential.base_url, segments, allow_local_dev, service_domain);
  if (!url) co_return std::unexpected(DeviceError{K::Forbidden, 0});
  auto text = core::write_json(body);
  if (!text) co_return std::unexpected(DeviceError{K::NetworkUnavailable, 0});

  DeviceHttpRequest request;
  request.url = url->href();
  request.headers.emplace_back("Authorization", "Device " + credential.token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(*text);
  request.timeout = timeout;
  auto response = co_await http.post(std::move(request));
  if (!response) co_return std::unexpected(DeviceError{K::NetworkUnavailable, 0});
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(device_error_for_status(response->status));
  }
  DeviceReply reply{response->status, core::JsonValue(nullptr)};
  if (!response->body.empty()) {
    auto parsed = core::parse_json(response->body);
    if (!parsed) co_return std::unexpected(DeviceError{K::ServerError, response->status});
    reply.body = std::move(*parsed);
  }
  co_return std::expected<DeviceReply, DeviceError>(std::move(reply));
}

}  // namespace quorval::worker
