#include "config/url_scope.h"

#include <algorithm>
#include <charconv>

#include "core/url.h"

namespace quorval::config {
namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

std::optional<UrlPattern> parse_url_pattern(std::string_view text) {
  UrlPattern p;
  p.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  p.scheme = ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (rest == "*") {
    p.host_rule = UrlPattern::Host::any;
    p.port_rule = UrlPattern::Port::any;
    return p;
  }
  if (rest.ends_with("/*")) rest.remove_suffix(2);
  std::string_view host = rest;
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    auto port = rest.substr(colon + 1);
    if (port == "*") {
      p.port_rule = UrlPattern::Port::any;
    } else {
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p.port);
      if (ec != std::errc{} || end != port.data() + port.size() || port.empty()) return std::nullopt;
      p.port_rule = UrlPattern::Port::exact;
    }
  }
  if (host.starts_with("*.")) {
    p.host_rule = UrlPattern::Host::subdomain_of;
    host.remove_prefix(2);
  }
  if (host.empty() || host.find_first_of("/?#@*:") != std::string_view::npos) return std::nullopt;
  p.host = ascii_lower(host);
  if (p.port_rule == UrlPattern::Port::scheme_default && !default_port(p.scheme)) return std::nullopt;
  return p;
}

bool url_matches(const UrlPattern& pattern, std::string_view text) {
  // The parser of the code that connects (the HTTP and WebSocket clients), so that the scope check
  // and the connection agree on the host and port; a second parser here allowed addresses such as
  // "http://localhost:8001x/" that the clients refuse, and could allow ones they read otherwise.
  auto url = core::Url::parse(text);
  if (!url) return false;
  // A percent-encoded host is refused as written, before any decoding makes it look like ours.
  if (auto start = text.find("://"); start != std::string_view::npos) {
    auto authority = text.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (authority.find('%') != std::string_view::npos) return false;
  }
  if (!url->username().empty() || !url->password().empty()) return false;
  if (url->host_kind() == core::UrlHostKind::none || url->host_kind() == core::UrlHostKind::empty) return false;
  if (url->scheme() != pattern.scheme) return false;

  const std::string& host = url->host();
  switch (pattern.host_rule) {
    case UrlPattern::Host::any:
      break;
    case UrlPattern::Host::exact:
      if (host != pattern.host) return false;
      break;
    case UrlPattern::Host::subdomain_of:
      if (url->host_kind() != core::UrlHostKind::domain) return false;
      if (host.size() <= pattern.host.size() + 1 || !host.ends_with("." + pattern.host)) return false;
      break;
  }

  // Written and not the scheme's default, else the default (none for a scheme without one).
  std::optional<std::uint16_t> port = url->port();
  if (!port) port = default_port(url->scheme());
  if (port == std::uint16_t{0}) return false;
  switch (pattern.port_rule) {
    case UrlPattern::Port::any:
      return true;
    case UrlPattern::Port::exact:
      return port == pattern.port;
    case UrlPattern::Port::scheme_default:
      return port.has_value() && port == default_port(url->scheme());
  }
  return false;
}

}  // namespace quorval::config
