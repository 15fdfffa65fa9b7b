#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::core {

// The address rules of the program compare hosts and paths in the form a WHATWG URL parser gives
// them (lower-cased scheme and host, ASCII host names, default port dropped, dot segments removed,
// the standard's percent-encode sets). Boost.URL implements RFC 3986, which refuses some addresses
// the standard accepts and keeps others unchanged, so `Url` applies the standard's parsing on top
// of Boost.URL's grammar pieces. Supported: the special schemes http, https, ws, wss, ftp, and
// non-special schemes (opaque hosts and opaque paths). "file:" addresses are refused.
enum class UrlHostKind { none, empty, domain, ipv4, ipv6, opaque };

struct UrlError {
  std::string message;  // one English sentence; never repeats the input
};

class Url {
 public:
  // Parses an absolute URL. Leading and trailing C0 controls and spaces are trimmed and ASCII
  // tabs and newlines removed, as the standard does.
  static std::expected<Url, UrlError> parse(std::string_view text);

  // The serialisation ("href").
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
  std::string origin() const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  bool is_special() const;
  const std::string& username() const { return username_; }  // percent-encoded
  const std::string& password() const { return password_; }  // percent-encoded
  UrlHostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != UrlHostKind::none; }
  // The serialised host: a lower-case ASCII name, dotted IPv4, bracketed IPv6, or opaque text.
  const std::string& host() const { return host_; }
  // The port when one is written and it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port to connect to: the written one or the scheme's default (0 when there is none).
  std::uint16_t port_or_default() const;
  bool has_opaque_path() const { return opaque_path_; }
  const std::string& path() const { return path_; }                         // serialised, percent-encoded
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  // Path and query as an HTTP request target ("/a/b?x").
  std::string request_target() const;

  // The standard's scheme setter: special and non-special schemes do not trade places, and a
  // URL with credentials or a port cannot become "file". Fails when the change is refused.
  std::expected<void, UrlError> set_scheme(std::string_view scheme);
  void clear_userinfo();
  void clear_query() { query_.reset(); }
  void clear_fragment() { fragment_.reset(); }
  // Replaces the path as the standard's pathname setter does (percent-encoding, dot segments).
  // Fails on a URL with an opaque path.
  std::expected<void, UrlError> set_path(std::string_view path);
  // Replaces the path by these segments, each percent-encoded as one segment (so "/", "\\", "%",
  // "?" and "#" inside a segment are encoded and cannot add a level or change the meaning);
  // a segment that is exactly "." or ".." is left out. Fails on a URL with an opaque path.
  std::expected<void, UrlError> set_path_segments(std::span<const std::string> segments);
  // Appends name=value, encoded by the application/x-www-form-urlencoded serializer, after "?"
  // or after the existing query and "&".
  void append_query_pair(std::string_view name, std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  UrlHostKind host_kind_ = UrlHostKind::none;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The scheme's default port, or nullopt for schemes without one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True when `text` is exactly a canonical web origin: "http" or "https", "://", an ASCII host in
// its serialised form, and ":port" only for a port that is not the scheme's default; nothing else
// (no user information, no path, not even "/", no query, no fragment).
bool is_canonical_web_origin(std::string_view text);

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits and "*-._" as they
// are, a space as "+", every other byte as "%XX" with upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// True for the loopback hosts plain connections may reach in tests and local development:
// "localhost", any 127.0.0.0/8 address, and "[::1]".
bool is_loopback_host(const Url& url);

}  // namespace quorval::core
