#include "chrome_extension/website_scope.h"

#include "core/relay_path.h"
#include "core/url.h"

namespace quorval::chrome_extension {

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
  const bool service_secure = url->scheme() == "wss" && core::is_host_in_domain(url->host(), service_domain);
  if (!local_plain && !service_secure) return refuse();
  if (!core::has_no_user_query_or_fragment(*url) || url->has_opaque_path()) return refuse();
  // The session segment is the service's to check: it may even be empty ("/" shared by both ends).
  if (!core::relay_session_segment(url->path())) return refuse();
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
