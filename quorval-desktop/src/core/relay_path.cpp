#include "core/relay_path.h"

namespace quorval::core {

std::optional<std::string_view> relay_session_segment(std::string_view path) {
  if (!path.starts_with(kRelayPathPrefix) || !path.ends_with(kRelayPathSuffix)) return std::nullopt;
  // Shorter than both together: they share the one slash, and the segment is empty.
  if (path.size() < kRelayPathPrefix.size() + kRelayPathSuffix.size()) return std::string_view();
  return path.substr(kRelayPathPrefix.size(),
                     path.size() - kRelayPathPrefix.size() - kRelayPathSuffix.size());
}

bool is_host_in_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool has_no_user_query_or_fragment(const Url& url) {
  return url.username().empty() && url.password().empty() && !url.query() && !url.fragment();
}

}  // namespace quorval::core
