#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::config {

// An address pattern of a command scope, written as a glob ("https://*", "http://localhost:*",
// "https://*.quorval.ai/*", "ws://localhost:8001/*") but matched on the parsed parts of a URL: its
// scheme, host and port. Matching the raw text would let "http://localhost:1@elsewhere/" pass as
// localhost, or "https://elsewhere/.quorval.ai/" pass as a subdomain.
struct UrlPattern {
  enum class Host { any, exact, subdomain_of };
  enum class Port { any, exact, scheme_default };

  std::string text;    // as written
  std::string scheme;  // lower case
  Host host_rule = Host::exact;
  std::string host;  // lower case; for subdomain_of the parent domain
  Port port_rule = Port::scheme_default;
  std::uint16_t port = 0;
};

// Reads a pattern of the forms above: "<scheme>://" then "*" (any host, port and path), or a host
// ("*.<domain>" for its subdomains), an optional ":<port>" or ":*", and nothing or "/*" after it.
// Nothing when the pattern has another form.
std::optional<UrlPattern> parse_url_pattern(std::string_view pattern);

// `text` with A-Z turned to a-z; schemes and host names compare this way.
std::string ascii_lower(std::string_view text);

// Whether `url` (an absolute URL) lies inside the pattern. A URL that does not parse, has no host,
// carries user information or a percent-encoded host never matches.
bool url_matches(const UrlPattern& pattern, std::string_view url);

}  // namespace quorval::config
