#pragma once

// The device API request: one authenticated JSON POST with a time-out of its own, whose outcome is the
// reply record or one DeviceError class. No request is sent, and no header carrying the token is
// built, before the address has passed the credential address check. There is no retry here.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/settings.h"
#include "core/clock.h"
#include "core/json_value.h"
#include "worker/device_http.h"
#include "worker/link_types.h"

namespace quorval::worker {

inline constexpr core::Duration kClaimTimeout = std::chrono::seconds(20);
inline constexpr core::Duration kHeartbeatTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kReportTimeout = std::chrono::seconds(30);

// Whether the service takes a second copy of a request as the first. `safe`: a claim (one whose
// answer was lost leaves only a lease that runs out) and a heartbeat (it renews the same lease). The
// HTTP client may then send it again after a cut before any answer, and on a kept connection of any
// idle age; any other request goes only on a connection used moments ago.
enum class DeviceResend { unsafe, safe };

struct DeviceReply {
  std::uint16_t status = 0;
  core::JsonValue body;  // an empty body is null
};

// The raw step: the parsed body of a 2xx reply, or the class of the failure. A body that is not
// JSON gives ServerError with the status.
boost::asio::awaitable<std::expected<DeviceReply, DeviceError>> post_device_json(
    DeviceHttpClient& http, bool allow_local_dev, const Stored& credential,
    const std::vector<std::string>& segments, const core::JsonValue& body, core::Duration timeout,
    DeviceResend resend = DeviceResend::unsafe, std::string_view service_domain = config::kProductDomain);

// The reply read as the caller's record by `read` (a function JsonValue -> expected<R, JsonError>);
// a reply that does not read gives ServerError with the received status.
template <class Read>
auto post_device_request(DeviceHttpClient& http, bool allow_local_dev, const Stored& credential,
                         std::vector<std::string> segments, core::JsonValue body, core::Duration timeout,
                         Read read, DeviceResend resend = DeviceResend::unsafe)
    -> boost::asio::awaitable<std::expected<
        typename std::invoke_result_t<Read&, const core::JsonValue&>::value_type, DeviceError>> {
  auto reply = co_await post_device_json(http, allow_local_dev, credential, segments, body, timeout, resend);
  if (!reply) co_return std::unexpected(reply.error());
  auto record = read(reply->body);
  if (!record) co_return std::unexpected(DeviceError{DeviceError::Kind::ServerError, reply->status});
  co_return std::move(*record);
}

}  // namespace quorval::worker
