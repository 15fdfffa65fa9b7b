#include "worker/device_api.h"

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "worker/service_address.h"

namespace quorval::worker {

namespace {

// A 409's body may name the task's state; "completed" and "failed" say that it has ended. Anything
// else, or a body that is not such an object, says nothing.
bool conflict_says_task_ended(std::string_view body) {
  if (body.empty() || body.size() > 64 * 1024) return false;
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return false;
  const auto* state = parsed->find("state");
  if (!state || !state->is_string()) return false;
  return state->as_string() == "completed" || state->as_string() == "failed";
}

}  // namespace

boost::asio::awaitable<std::expected<DeviceReply, DeviceError>> post_device_json(
    DeviceHttpClient& http, bool allow_local_dev, const Stored& credential,
    const std::vector<std::string>& segments, const core::JsonValue& body, core::Duration timeout,
    DeviceResend resend, std::string_view service_domain) {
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
  request.repeatable = resend == DeviceResend::safe;
  auto response = co_await http.post(std::move(request));
  if (!response) co_return std::unexpected(DeviceError{K::NetworkUnavailable, 0});
  if (response->status < 200 || response->status > 299) {
    auto error = device_error_for_status(response->status);
    if (error.kind == K::LeaseLost) error.task_ended = conflict_says_task_ended(response->body);
    co_return std::unexpected(error);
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
