#include "chrome_extension/website_scope.h"

#include "core/url.h"
#include "worker/service_address.h"

namespace quorval::chrome_extension {

namespace {
constexpr std::string_view kRelayPathPrefix = "/api/v1/harness/sessions/";
constexpr std::string_view kRelayPathSuffix = "/chrome/relay";
}  // namespace

bool check_website_scope(const std::vector<std::string>& origins) {
  if (origins.empty() || origins.size() > kMaxWebsiteScope) return false;
  for (const auto& origin : origins) {
    if (!core::is_canonical_web_origin(origin)) return false;
  }
  return true;
}

std::expected<void, std::string> check_relay_url(std::string_view relay_url,
                                                 std::string_view service_domain) {
  auto url = core::Url::parse(relay_url);
  if (!url) return std::unexpected(std::string(kInvalidRelayUrl));
  auto refuse = [] { return std::unexpected(std::string(kInvalidRelayDestination)); };
  // The plain scheme always reaches the two local development hosts, whatever the device settings;
  // the secure scheme only the service's own hosts.
  const bool local_plain =
      url->scheme() == "ws" && (url->host() == "localhost" || url->host() == "127.0.0.1");
  if (!local_plain && !worker::is_allowed_device_host(*url, "wss", "ws", false, service_domain))
    return refuse();
  if (!url->username().empty() || !url->password().empty()) return refuse();
  if (url->query() || url->fragment()) return refuse();
  if (url->has_opaque_path()) return refuse();
  const std::string& path = url->path();
  // The session segment is the service's to check: it may even be empty ("/" shared by both ends).
  if (!path.starts_with(kRelayPathPrefix) || !path.ends_with(kRelayPathSuffix) ||
      path.size() < kRelayPathPrefix.size() + kRelayPathSuffix.size() - 1)
    return refuse();
  return {};
}

std::expected<void, std::string> check_relay_ticket(std::string_view ticket) {
  if (ticket.size() < kMinRelayTicketBytes || ticket.size() > kMaxRelayTicketBytes)
    return std::unexpected(std::string(kInvalidRelayTicket));
  return {};
}

std::expected<ResolvedTaskProfile, std::string> resolve_task_profile(
    const std::optional<std::string>& profile, bool allow_navigation) {
  if (!profile || *profile == kGeneralProfile)
    return ResolvedTaskProfile{std::string(kGeneralProfile), allow_navigation};
  if (*profile == kReviewedDocumentsProfile) return ResolvedTaskProfile{*profile, false};
  return std::unexpected(std::string(kUnsupportedTaskProfile));
}

}  // namespace quorval::chrome_extension
