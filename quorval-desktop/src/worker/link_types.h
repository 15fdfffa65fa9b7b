#pragma once

// The small shared words of the device link: why a link ended, the class of a failed device API
// request, a running task's lease signal, the link transport and the stored device credential.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/url.h"

namespace quorval::worker {

// Why one link of the device connection ended. The worker's frame handling answers one of these, or
// `link_continue` to go on.
enum class LinkEndReason : std::uint8_t {
  superseded = 0,
  unauthorized = 1,
  revoked = 2,
  upgrade_required = 3,
  unavailable = 4,
  fallback_long_poll = 5,
  unreachable = 6,
  link_dead = 7,
  clock_jump = 8,
  restart = 9,
};

inline constexpr std::uint8_t link_continue = 255;

std::string_view link_end_reason_name(LinkEndReason reason) noexcept;

// The sentence the user sees after a link ended for this reason; none where nothing is said.
std::optional<std::string_view> link_end_status_text(LinkEndReason reason) noexcept;

// The class of a failed device API request.
struct DeviceError {
  enum class Kind : std::uint16_t {
    CredentialRejected = 0,
    Forbidden = 1,
    NotFound = 2,
    LeaseLost = 3,
    ProtocolUnsupported = 4,
    ServerError = 5,
    NetworkUnavailable = 6,
  };
  Kind kind = Kind::NetworkUnavailable;
  std::uint16_t status = 0;  // only for ServerError
  // Only for LeaseLost: the reply said the task has already ended (completed or failed), so a report
  // sent under the lease had reached the service before, its answer lost on the way.
  bool task_ended = false;

  // "device credential rejected", ..., "server error 500", "network unavailable".
  std::string text() const;
  friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

// The class an HTTP status outside 200-299 gives.
DeviceError device_error_for_status(std::uint16_t status) noexcept;

// The set-once signal of a running task (a published status value; 255 while unset).
enum class LeaseSignal : std::uint8_t {
  cancelled = 0,
  stopped_by_user = 1,
  lease_lost = 2,
  shutdown = 3,
  signed_out = 4,
};

// The transport of an established link.
enum class Transport : std::uint8_t { websocket = 0, long_poll = 1 };

// The stored device credential. `base_url` is what check_server_address returned: a secure scheme,
// the service domain or a subdomain of it, and the path "/". Shared read-only with every request.
struct Stored {
  core::Url base_url;
  std::string device_id;
  std::string token;
};

}  // namespace quorval::worker
