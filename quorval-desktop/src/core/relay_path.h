#pragma once

// The service's relay endpoint for one browser session: "/api/v1/harness/sessions/", a session
// segment, then "/chrome/relay". The device link (which builds the address from a frame's path) and
// both browser paths (which are handed a whole address) recognise it here; each adds its own rule for
// the scheme and the host. Plain functions without state.

#include <optional>
#include <string_view>

#include "core/url.h"

namespace quorval::core {

inline constexpr std::string_view kRelayPathPrefix = "/api/v1/harness/sessions/";
inline constexpr std::string_view kRelayPathSuffix = "/chrome/relay";

// The session segment of a relay path: what lies between the prefix and the suffix. It may be empty
// (the prefix's last slash is then also the suffix's first) and may hold further slashes; nullopt when
// the path does not start with the prefix and end with the suffix.
std::optional<std::string_view> relay_session_segment(std::string_view path);

// True when `host` is `domain` or a subdomain of it (a dot in front of the domain's letters, so a
// longer name merely ending in them does not count); never for an empty domain.
bool is_host_in_domain(std::string_view host, std::string_view domain);

// True when the address carries no user name, no password, no query and no fragment.
bool has_no_user_query_or_fragment(const Url& url);

}  // namespace quorval::core
