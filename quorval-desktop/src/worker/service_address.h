#pragma once

// Address rules of the device credential: which base addresses a credential may be registered with,
// how every device API address is built from the base, when the credential may be sent at all, the
// gateway WebSocket address and the relay path the service hands out for a browser session. Hosts
// and paths compare in the form a WHATWG URL parser gives them (core::Url).
//
// Plain functions without state. `allow_local_dev` (on only when the program was pointed at a service
// on this computer) additionally accepts the plain and the secure schemes on the two local hosts;
// `service_domain` is the configuration's product domain unless a caller (a test) passes its own.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "core/clock.h"
#include "core/url.h"

namespace quorval::worker {

inline constexpr std::string_view kInvalidServerAddress = "Invalid Quorval server address";
inline constexpr std::string_view kRefusingCredentialAddress =
    "Refusing to send the device credential to this address.";
inline constexpr std::string_view kServerAddressNotAllowed =
    "This Quorval server address is not allowed for device work.";
inline constexpr std::string_view kRelayPathRefused =
    "The relay path from the server is not a Quorval relay.";

bool is_allowed_device_host(const core::Url& url, std::string_view secure_scheme,
                            std::string_view plain_scheme, bool allow_local_dev,
                            std::string_view service_domain = config::kProductDomain);

std::expected<void, std::string> check_credential_address(
    const core::Url& url, bool allow_local_dev, std::string_view service_domain = config::kProductDomain);

// The normalised base (path "/") of an address as the user gave it.
std::expected<core::Url, std::string> check_server_address(
    std::string_view address, bool allow_local_dev, std::string_view service_domain = config::kProductDomain);

// base's scheme, host and port, then "/api/v1/devices/" and each segment encoded as one segment.
std::expected<core::Url, std::string> device_api_url(
    const core::Url& base, const std::vector<std::string>& segments, bool allow_local_dev,
    std::string_view service_domain = config::kProductDomain);

// "https" becomes "wss", every other scheme "ws".
std::expected<void, std::string> to_websocket_scheme(core::Url& url);

std::expected<core::Url, std::string> gateway_connect_url(
    const core::Url& base, bool allow_local_dev, std::string_view service_domain = config::kProductDomain);

// The relay WebSocket address as text: the base's host and port, the WebSocket scheme, the path.
std::expected<std::string, std::string> check_relay_path(
    const core::Url& base, std::string_view relay_path, bool allow_local_dev,
    std::string_view service_domain = config::kProductDomain);

// "2024-03-09T07:05:02Z": whole seconds, UTC; a time before 1970 counts as the epoch.
std::string utc_civil_time(core::WallTime time);

}  // namespace quorval::worker
