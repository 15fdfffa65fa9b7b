#pragma once

// The HTTP client the device API requests go through: one per worker, shared by the long polls, the
// lease heartbeats, the claims and the outcome reports. It does not follow redirects, and it honours
// each request's own time-out over the whole exchange.
//
// Implementations must allow several requests in flight at once from different tasks, and must be
// cancellable at every await (a request that loses a race is dropped, never half-read later).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"

namespace quorval::worker {

struct DeviceHttpRequest {
  std::string url;  // absolute; already passed the credential address check
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  core::Duration timeout{};
  // A second copy changes nothing the first did not (see DeviceResend).
  bool repeatable = false;
};

struct DeviceHttpResponse {
  std::uint16_t status = 0;
  // The whole body, read only for a status from 200 to 299 (empty otherwise).
  std::string body;
};

enum class DeviceHttpFailure : std::uint8_t {
  no_response,     // connect, TLS or transport failure, or the time-out
  body_unreadable  // a 2xx status came, but its body could not be read whole
};

class DeviceHttpClient {
 public:
  virtual ~DeviceHttpClient() = default;
  virtual boost::asio::awaitable<std::expected<DeviceHttpResponse, DeviceHttpFailure>> post(
      DeviceHttpRequest request) = 0;
};

}  // namespace quorval::worker
