#include "core/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <unicode/uidna.h>
#include <boost/url/decode_view.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>

namespace quorval::core {
namespace {

constexpr std::string_view kNotAbsolute = "The text is not an absolute URL.";
constexpr std::string_view kBadHost = "The URL's host is not valid.";
constexpr std::string_view kBadPort = "The URL's port is not valid.";

std::unexpected<UrlError> fail(std::string_view message) {
  return std::unexpected(UrlError{std::string(message)});
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The percent-encode sets of the URL standard; every byte outside printable ASCII is encoded.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo, segment, special_segment };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0) return false;
  if (set == EncodeSet::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  if (set == EncodeSet::segment) return path || c == '/' || c == '%';
  if (set == EncodeSet::special_segment) return path || c == '/' || c == '%' || c == '\\';
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view in, EncodeSet set) {
  std::string out;
  append_encoded(out, in, set);
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// An IPv4 number of the standard: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (is_digit(c))
      d = c - '0';
    else if (radix == 16 && lower(c) >= 'a' && lower(c) <= 'f')
      d = lower(c) - 'a' + 10;
    else
      return std::nullopt;
    if (d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: anything this big fails anyway
  }
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kBadHost);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return fail(kBadHost);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kBadHost);
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(kBadHost);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return boost::urls::ipv4_address(static_cast<std::uint32_t>(ipv4)).to_string();
}

// The standard's IPv6 serializer: lower-case hexadecimal pieces, the first longest run of two or
// more zero pieces compressed, and no dotted IPv4 tail.
std::expected<std::string, UrlError> parse_ipv6(std::string_view inside) {
  auto parsed = boost::urls::parse_ipv6_address(inside);
  if (!parsed) return fail(kBadHost);
  auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, pieces[static_cast<std::size_t>(i)], 16);
    out.append(buf, res.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Domain to ASCII with UTS #46 as the URL standard calls it (non-transitional, CheckBidi and
// CheckJoiners on, hyphen and DNS length checks off).
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower_domain = lowered(domain);
  bool punycode = lower_domain.starts_with("xn--") || lower_domain.find(".xn--") != std::string::npos;
  if (ascii && !punycode) return lower_domain;

  static UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                               UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                           &status);
  }();
  if (idna == nullptr) return fail(kBadHost);
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<std::size_t>(len));
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return fail(kBadHost);
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return fail(kBadHost);
  out.resize(static_cast<std::size_t>(len));
  if (out.empty()) return fail(kBadHost);
  return out;
}

struct ParsedHost {
  UrlHostKind kind;
  std::string text;
};

std::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail(kBadHost);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    return ParsedHost{UrlHostKind::ipv6, *v6};
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return fail(kBadHost);
    if (input.empty()) return ParsedHost{UrlHostKind::empty, {}};
    return ParsedHost{UrlHostKind::opaque, encoded(input, EncodeSet::c0)};
  }
  if (input.empty()) return fail(kBadHost);
  auto pct = boost::urls::make_pct_string_view(input);
  if (!pct) return fail(kBadHost);
  std::string domain;
  for (char c : pct->decode()) domain += c;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return fail(kBadHost);
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    return ParsedHost{UrlHostKind::ipv4, *v4};
  }
  return ParsedHost{UrlHostKind::domain, *ascii};
}

bool is_single_dot(std::string_view s) {
  return s == "." || lowered(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
  auto l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path state: `input` is the path after the one leading slash that the path start state
// consumes. Returns the segments.
std::vector<std::string> parse_path_segments(std::string_view input, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    bool at_end = end >= input.size();
    std::string buffer = encoded(input.substr(start, end - start), EncodeSet::path);
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(std::move(buffer));
    }
    if (at_end) return segments;
    start = end + 1;
  }
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// The path start state followed by the path state, for a URL that is not opaque-path.
std::string parse_path(std::string_view input, bool special, bool has_host) {
  if (special) {
    if (!input.empty() && (input[0] == '/' || input[0] == '\\')) input.remove_prefix(1);
    return join_path(parse_path_segments(input, true));
  }
  if (input.empty()) return {};
  if (input[0] == '/') input.remove_prefix(1);
  (void)has_host;
  return join_path(parse_path_segments(input, false));
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, UrlError> Url::parse(std::string_view text) {
  // Trim C0 controls and spaces, then drop tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  std::size_t colon = 0;
  if (input.empty() || !is_alpha(input[0])) return fail(kNotAbsolute);
  while (colon < input.size() && input[colon] != ':') {
    char c = input[colon];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail(kNotAbsolute);
    ++colon;
  }
  if (colon >= input.size()) return fail(kNotAbsolute);

  Url url;
  url.scheme_ = lowered(std::string_view(input).substr(0, colon));
  if (url.scheme_ == "file") return fail("File URLs are not supported.");
  const bool special = url.is_special();
  std::string_view rest = std::string_view(input).substr(colon + 1);

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Split off the fragment and the query first; neither delimiter can occur earlier.
  std::optional<std::string_view> fragment, query;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }

  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    std::string_view host_port = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host_port = authority.substr(at + 1);
      auto sep = userinfo.find(':');
      url.username_ = encoded(userinfo.substr(0, sep), EncodeSet::userinfo);
      if (sep != std::string_view::npos)
        url.password_ = encoded(userinfo.substr(sep + 1), EncodeSet::userinfo);
      if (host_port.empty()) return fail(kBadHost);
    }

    std::string_view host_text = host_port;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
      char c = host_port[i];
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
      if (c == ':' && !in_brackets) {
        host_text = host_port.substr(0, i);
        port_text = host_port.substr(i + 1);
        break;
      }
    }
    if (port_text && host_text.empty()) return fail(kBadHost);
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host_kind_ = host->kind;
    url.host_ = std::move(host->text);
    if (port_text && !port_text->empty()) {
      std::uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return fail(kBadPort);
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return fail(kBadPort);
      }
      if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
    }
  }

  std::string_view path_text = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    path_text = rest.substr(0, q);
  }

  if (!has_authority && !path_text.starts_with('/')) {
    url.opaque_path_ = true;
    url.path_ = encoded(path_text, EncodeSet::c0);
  } else {
    url.path_ = parse_path(path_text, special, has_authority);
  }
  if (query) url.query_ = encoded(*query, special ? EncodeSet::special_query : EncodeSet::query);
  if (fragment) url.fragment_ = encoded(*fragment, EncodeSet::fragment);
  return url;
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != UrlHostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without a host, a path starting with an empty segment would read back as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (!is_special() || host_kind_ == UrlHostKind::none) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::request_target() const {
  std::string out = path_.empty() ? "/" : path_;
  if (query_) out += "?" + *query_;
  return out;
}

std::expected<void, UrlError> Url::set_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme[0])) return fail("The scheme is not valid.");
  for (char c : scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return fail("The scheme is not valid.");
  std::string next = lowered(scheme);
  if (next == "file") return fail("File URLs are not supported.");
  if (is_special_scheme(next) != is_special()) return fail("The URL cannot take this scheme.");
  scheme_ = std::move(next);
  if (port_ && default_port(scheme_) == *port_) port_.reset();
  return {};
}

void Url::clear_userinfo() {
  username_.clear();
  password_.clear();
}

std::expected<void, UrlError> Url::set_path(std::string_view path) {
  if (opaque_path_) return fail("The URL cannot take a path.");
  std::string input;
  for (char c : path)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  if (is_special()) {
    path_ = parse_path(input, true, true);
  } else if (input.empty()) {
    path_.clear();
  } else {
    std::string_view v = input;
    if (v[0] == '/') v.remove_prefix(1);
    path_ = join_path(parse_path_segments(v, false));
  }
  return {};
}

std::expected<void, UrlError> Url::set_path_segments(std::span<const std::string> segments) {
  if (opaque_path_) return fail("The URL cannot take a path.");
  std::string out;
  for (const auto& s : segments) {
    if (s == "." || s == "..") continue;
    out += '/';
    append_encoded(out, s, is_special() ? EncodeSet::special_segment : EncodeSet::segment);
  }
  if (out.empty() && is_special()) out = "/";
  path_ = std::move(out);
  return {};
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  std::string pair = form_urlencode(name) + "=" + form_urlencode(value);
  if (query_ && !query_->empty())
    *query_ += "&" + pair;
  else
    query_ = std::move(pair);
}

bool is_canonical_web_origin(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return false;
  if (!url->username().empty() || !url->password().empty()) return false;
  return url->origin() == text;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool is_loopback_host(const Url& url) {
  switch (url.host_kind()) {
    case UrlHostKind::domain:
      return url.host() == "localhost";
    case UrlHostKind::ipv4:
      return url.host().starts_with("127.");
    case UrlHostKind::ipv6:
      return url.host() == "[::1]";
    default:
      return false;
  }
}

}  // namespace quorval::core
