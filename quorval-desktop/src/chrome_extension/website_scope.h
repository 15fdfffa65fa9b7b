#pragma once

// What a relay connect checks of its caller's request before anything reaches the extension or the
// service: the relay address, the ticket, the website scope and the task profile. Pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace quorval::chrome_extension {

inline constexpr std::size_t kMaxWebsiteScope = 12;
inline constexpr std::size_t kMinRelayTicketBytes = 32;
inline constexpr std::size_t kMaxRelayTicketBytes = 200;

inline constexpr std::string_view kInvalidRelayUrl = "Invalid relay URL";
inline constexpr std::string_view kInvalidRelayDestination = "Invalid Quorval relay destination";
inline constexpr std::string_view kInvalidRelayTicket = "Invalid relay ticket";
inline constexpr std::string_view kInvalidWebsiteScope = "Invalid website scope";
inline constexpr std::string_view kUnsupportedTaskProfile = "Unsupported extension task profile";

inline constexpr std::string_view kGeneralProfile = "general";
inline constexpr std::string_view kReviewedDocumentsProfile = "reviewed_documents";

// True for 1 to 12 entries, each an http or https address that is exactly its own origin (no path,
// query, fragment or trailing "/"), with no user name and no password.
bool check_website_scope(const std::vector<std::string>& origins);

// Success when `relay_url` is a relay endpoint of the service: "wss" to the service domain or one
// of its subdomains, or "ws" to "localhost" or "127.0.0.1" (a local development backend); no user
// information, query or fragment; a path from "/api/v1/harness/sessions/" to "/chrome/relay".
// Otherwise "Invalid relay URL" (no absolute URL) or "Invalid Quorval relay destination".
std::expected<void, std::string> check_relay_url(std::string_view relay_url,
                                                 std::string_view service_domain = config::kProductDomain);

// Success for a ticket of 32 to 200 bytes, else "Invalid relay ticket".
std::expected<void, std::string> check_relay_ticket(std::string_view ticket);

struct ResolvedTaskProfile {
  std::string profile;
  bool allow_navigation = false;
};

// No profile means "general" (navigation as asked); "reviewed_documents" never navigates; any other
// text, other letter cases included, is "Unsupported extension task profile".
std::expected<ResolvedTaskProfile, std::string> resolve_task_profile(
    const std::optional<std::string>& profile, bool allow_navigation);

}  // namespace quorval::chrome_extension
