#include "worker/service_address.h"

#include <cstdio>

#include "core/relay_path.h"
#include "core/unicode.h"

namespace quorval::worker {

bool is_allowed_device_host(const core::Url& url, std::string_view secure_scheme,
                            std::string_view plain_scheme, bool allow_local_dev,
                            std::string_view service_domain) {
  if (!url.has_host()) return false;
  const std::string& scheme = url.scheme();
  const std::string& host = url.host();
  if (scheme == secure_scheme && core::is_host_in_domain(host, service_domain)) return true;
  // A service on this computer may also be a stand-in with its own authority, so the secure scheme
  // is as good there as the plain one.
  return allow_local_dev && (scheme == plain_scheme || scheme == secure_scheme) &&
         (host == "localhost" || host == "127.0.0.1");
}

std::expected<void, std::string> check_credential_address(const core::Url& url, bool allow_local_dev,
                                                          std::string_view service_domain) {
  bool host_ok = is_allowed_device_host(url, "https", "http", allow_local_dev, service_domain) ||
                 is_allowed_device_host(url, "wss", "ws", allow_local_dev, service_domain);
  const std::string& path = url.path();
  if (host_ok && core::has_no_user_query_or_fragment(url) && path.size() >= 16 &&
      path.starts_with("/api/v1/devices/"))
    return {};
  return std::unexpected(std::string(kRefusingCredentialAddress));
}

std::expected<core::Url, std::string> check_server_address(std::string_view address, bool allow_local_dev,
                                                           std::string_view service_domain) {
  auto refused = [] { return std::unexpected(std::string(kServerAddressNotAllowed)); };
  auto url = core::Url::parse(core::trim_white_space(address));
  if (!url) return refused();
  if (!is_allowed_device_host(*url, "https", "http", allow_local_dev, service_domain) ||
      !core::has_no_user_query_or_fragment(*url)) {
    return refused();
  }
  std::string_view path = url->path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path != "/api/v1") return refused();
  if (!url->set_path("/")) return refused();
  return std::move(*url);
}

std::expected<core::Url, std::string> device_api_url(const core::Url& base,
                                                     const std::vector<std::string>& segments,
                                                     bool allow_local_dev, std::string_view service_domain) {
  core::Url url = base;
  std::vector<std::string> all = {"api", "v1", "devices"};
  all.insert(all.end(), segments.begin(), segments.end());
  // Each segment is encoded as one: a "/" inside becomes %2F; "." and ".." are left out.
  if (!url.set_path_segments(all)) return std::unexpected(std::string(kInvalidServerAddress));
  if (auto ok = check_credential_address(url, allow_local_dev, service_domain); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return url;
}

std::expected<void, std::string> to_websocket_scheme(core::Url& url) {
  if (!url.set_scheme(url.scheme() == "https" ? "wss" : "ws")) {
    return std::unexpected(std::string(kInvalidServerAddress));
  }
  return {};
}

std::expected<core::Url, std::string> gateway_connect_url(const core::Url& base, bool allow_local_dev,
                                                          std::string_view service_domain) {
  auto url = device_api_url(base, {"connect"}, allow_local_dev, service_domain);
  if (!url) return url;
  if (auto ws = to_websocket_scheme(*url); !ws) return std::unexpected(std::move(ws.error()));
  if (auto ok = check_credential_address(*url, allow_local_dev, service_domain); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return url;
}

std::expected<std::string, std::string> check_relay_path(const core::Url& base, std::string_view relay_path,
                                                         bool allow_local_dev,
                                                         std::string_view service_domain) {
  auto refused = [] { return std::unexpected(std::string(kRelayPathRefused)); };
  // From the service's frame, the session segment is one plain id: nothing may reach another path.
  const auto id = core::relay_session_segment(relay_path);
  if (!id || id->empty()) return refused();
  for (char c : *id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return refused();
  }
  core::Url url = base;
  if (auto ws = to_websocket_scheme(url); !ws) return std::unexpected(std::move(ws.error()));
  if (!url.set_path(relay_path)) return refused();
  if (!is_allowed_device_host(url, "wss", "ws", allow_local_dev, service_domain) ||
      !core::has_no_user_query_or_fragment(url)) {
    return refused();
  }
  return url.href();
}

std::string utc_civil_time(core::WallTime time) {
  using namespace std::chrono;
  std::int64_t secs = duration_cast<seconds>(time.time_since_epoch()).count();
  if (time.time_since_epoch() < system_clock::duration::zero()) secs = 0;
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // Days to civil date, proleptic Gregorian, epoch shifted to 0000-03-01.
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod % 3600 / 60), static_cast<long long>(sod % 60));
  return buf;
}

}  // namespace quorval::worker
