#include "worker/link_types.h"

namespace quorval::worker {

std::string_view link_end_reason_name(LinkEndReason reason) noexcept {
  switch (reason) {
    case LinkEndReason::superseded:
      return "superseded";
    case LinkEndReason::unauthorized:
      return "unauthorized";
    case LinkEndReason::revoked:
      return "revoked";
    case LinkEndReason::upgrade_required:
      return "upgrade_required";
    case LinkEndReason::unavailable:
      return "unavailable";
    case LinkEndReason::fallback_long_poll:
      return "fallback_long_poll";
    case LinkEndReason::unreachable:
      return "unreachable";
    case LinkEndReason::link_dead:
      return "link_dead";
    case LinkEndReason::clock_jump:
      return "clock_jump";
    case LinkEndReason::restart:
      return "restart";
  }
  return "unknown";
}

std::optional<std::string_view> link_end_status_text(LinkEndReason reason) noexcept {
  switch (reason) {
    case LinkEndReason::superseded:
      return "This computer reconnected elsewhere. Reconnecting shortly\u2026";
    case LinkEndReason::unauthorized:
      return "Quorval couldn't verify this computer. Sign in again to keep working with bots.";
    case LinkEndReason::upgrade_required:
      return "Update Quorval to keep working with bots on this computer.";
    case LinkEndReason::unavailable:
      return "Device work isn't available for your account.";
    case LinkEndReason::fallback_long_poll:
    case LinkEndReason::unreachable:
    case LinkEndReason::link_dead:
      return "Can't reach Quorval right now. Reconnecting\u2026";
    case LinkEndReason::revoked:
    case LinkEndReason::clock_jump:
    case LinkEndReason::restart:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string DeviceError::text() const {
  switch (kind) {
    case Kind::CredentialRejected:
      return "device credential rejected";
    case Kind::Forbidden:
      return "device access forbidden";
    case Kind::NotFound:
      return "device endpoint not found";
    case Kind::LeaseLost:
      return "device lease lost";
    case Kind::ProtocolUnsupported:
      return "device protocol unsupported";
    case Kind::ServerError:
      return "server error " + std::to_string(status);
    case Kind::NetworkUnavailable:
      return "network unavailable";
  }
  return "network unavailable";
}

DeviceError device_error_for_status(std::uint16_t status) noexcept {
  using K = DeviceError::Kind;
  switch (status) {
    case 401:
      return {K::CredentialRejected, 0};
    case 403:
      return {K::Forbidden, 0};
    case 404:
      return {K::NotFound, 0};
    case 409:
      return {K::LeaseLost, 0};
    case 426:
      return {K::ProtocolUnsupported, 0};
    default:
      return {K::ServerError, status};
  }
}

}  // namespace quorval::worker
