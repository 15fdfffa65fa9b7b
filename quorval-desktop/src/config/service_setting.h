#pragma once

// Which service the program talks to. The shipped program talks to its built-in address; a user or a
// test points one release binary at a service on this computer (a stand-in) with
//   --service-address=http://127.0.0.1:8443       (or the settings-file key "service_address")
//   --service-ca=/path/ca.pem                      (or "service_ca"), for an https stand-in with its
//                                                  own certificate authority
// The command line wins over the settings file "settings.json" in the program's configuration folder.
//
// Rules: an address off this computer keeps the built-in rules (https, the product's domain or a
// subdomain of it, TLS verified against the system store, no extra authority); plain http and an
// extra authority only for 127.0.0.1 or localhost (which is used as 127.0.0.1). An authority file must
// be owned by the user or root and writable by no one else. Anything else is refused with one
// sentence for the log and the built-in address is kept. Plain functions, no state.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace quorval::config {

inline constexpr std::string_view kServiceAddressOption = "--service-address=";
inline constexpr std::string_view kServiceCaOption = "--service-ca=";
inline constexpr std::string_view kServiceAddressKey = "service_address";
inline constexpr std::string_view kServiceCaKey = "service_ca";
inline constexpr std::string_view kSettingsFileName = "settings.json";
// A bundle of a few authorities is a few kilobytes; the settings file holds two short texts.
inline constexpr std::size_t kServiceCaCap = 256 * 1024;
inline constexpr std::size_t kSettingsFileCap = 64 * 1024;

// The address a loopback service is reached at; "localhost" in a setting stands for it.
inline constexpr std::string_view kLoopbackLiteral = "127.0.0.1";

struct ServiceAddress {
  std::string base_url;   // "scheme://host[:port]": no path, no trailing "/"
  bool loopback = false;  // 127.0.0.1 or localhost
};

// The address as the program uses it ("localhost" becomes 127.0.0.1), or the sentence why it is
// refused, which quotes the given text as a JSON string.
std::expected<ServiceAddress, std::string> check_service_address(std::string_view text,
                                                                 std::string_view product_domain);

// What the user asked for, before any check. Empty fields were not given.
struct ServiceRequest {
  std::optional<std::string> address;
  std::optional<std::string> ca_file;
};

// The options of the command line, or else the keys of the settings file. A settings file that is a
// link, too large or not a JSON object is ignored with a sentence in `problems`.
ServiceRequest service_request(const std::vector<std::string>& args,
                               const std::optional<std::filesystem::path>& settings_file,
                               std::vector<std::string>& problems);

// The built-in settings with the requested service applied. Each refusal adds one sentence to
// `problems` and keeps what it would have replaced: a refused address keeps the built-in one, a
// refused authority file is left out.
Settings apply_service_request(Settings settings, const ServiceRequest& request,
                               std::vector<std::string>& problems);

// The service's WebSocket base: "http" becomes "ws", "https" "wss".
std::string websocket_base(std::string_view base_url);

// What a page of the program learns of the service, as a compact JSON object:
//   {"apiBaseUrl": base + "/api/v1", "wsBaseUrl": the same over ws/wss[, "listenUrl": …]}
// "listenUrl", the speech-to-text socket, is given only for a service on this computer, which then
// serves it as well (ws(s)://host:port/v1/listen); otherwise pages use their built-in one.
std::string page_service_json(const Settings& settings);

}  // namespace quorval::config
