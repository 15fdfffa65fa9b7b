#include "settings.hpp"

#include <cstdlib>

#include <quorval/bridge_files.hpp>

#include "json_check.hpp"
#include "net.hpp"

namespace quorval::chrome_host {
namespace {

using bridge_files::is_extension_id;
using bridge_files::kMaxTokenBytes;
using bridge_files::kMinTokenBytes;

std::optional<unsigned> parse_decimal(std::string_view text, std::size_t max_digits, unsigned max_value) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max_value) return std::nullopt;
  return value;
}

// Dotted quad, four decimal octets without leading zeros.
std::optional<in_addr> parse_ipv4(std::string_view text) {
  std::uint32_t host_order = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view octet = text.substr(0, dot);
    if (octet.size() > 1 && octet[0] == '0') return std::nullopt;
    const auto value = parse_decimal(octet, 3, 255);
    if (!value) return std::nullopt;
    host_order = (host_order << 8) | *value;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  in_addr out{};
  out.s_addr = htonl(host_order);
  return out;
}

bool parses_as_ipv6(std::string_view text) {
  // A zone suffix ("%3") is part of the socket address syntax; it does not make an address loopback.
  if (const std::size_t zone = text.find('%'); zone != std::string_view::npos) {
    if (!parse_decimal(text.substr(zone + 1), 10, 0xffffffffu)) return false;
    text = text.substr(0, zone);
  }
  const std::string copy(text);
  in6_addr ignored{};
  return inet_pton(AF_INET6, copy.c_str(), &ignored) == 1;
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<std::filesystem::path, HostError> connection_file_path(const EnvLookup& env) {
  auto dir = bridge_directory(env);
  if (!dir) return std::unexpected(dir.error());
  return *dir / bridge_files::kConnectionFileName;
}

std::expected<sockaddr_in, HostError> parse_bridge_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(HostError::invalid_address);
  const std::string_view host = text.substr(0, colon);
  const auto port = parse_decimal(text.substr(colon + 1), 5, 65535);
  if (!port) return std::unexpected(HostError::invalid_address);

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (!parses_as_ipv6(host.substr(1, host.size() - 2))) return std::unexpected(HostError::invalid_address);
    return std::unexpected(HostError::only_loopback);
  }
  const auto ip = parse_ipv4(host);
  if (!ip) return std::unexpected(HostError::invalid_address);
  if (ip->s_addr != htonl(INADDR_LOOPBACK) || *port == 0) return std::unexpected(HostError::only_loopback);

  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr = *ip;
  out.sin_port = htons(static_cast<std::uint16_t>(*port));
  return out;
}

std::expected<BridgeSettings, HostError> check_settings(std::string_view file_bytes,
                                                        std::optional<std::string_view> caller) {
  const auto members = read_root_members(file_bytes);
  if (!members) return std::unexpected(HostError::invalid_json);
  auto string_member = [&](const char* key) -> const std::string* {
    const auto it = members->find(key);
    if (it == members->end() || !it->second) return nullptr;
    return &*it->second;
  };

  BridgeSettings settings;
  const std::string* id = string_member("extension_id");
  if (id == nullptr) return std::unexpected(HostError::missing_extension_identity);
  if (!is_extension_id(*id)) return std::unexpected(HostError::invalid_extension_identity);
  settings.extension_id = *id;

  if (!caller) return std::unexpected(HostError::missing_chrome_caller);
  std::string_view origin = *caller;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  if (origin != std::string(bridge_files::kExtensionOriginPrefix) + *id)
    return std::unexpected(HostError::caller_not_detected_extension);

  const std::string* address = string_member("address");
  if (address == nullptr) return std::unexpected(HostError::missing_address);
  auto parsed = parse_bridge_address(*address);
  if (!parsed) return std::unexpected(parsed.error());
  settings.address = *parsed;

  const std::string* token = string_member("token");
  if (token == nullptr) return std::unexpected(HostError::missing_token);
  if (token->size() < kMinTokenBytes || token->size() > kMaxTokenBytes) {
    return std::unexpected(HostError::invalid_bridge_token);
  }
  settings.token = *token;
  return settings;
}

std::expected<BridgeSettings, HostError> load_settings(const EnvLookup& env,
                                                       std::optional<std::string_view> caller) {
  const auto path = connection_file_path(env);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_connection_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  return check_settings(*bytes, caller);
}

}  // namespace quorval::chrome_host
