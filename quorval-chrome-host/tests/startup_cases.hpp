// Connection files and callers that the host must refuse before it connects, with the reason. Shared by
// the in-process checks (which see the reason) and the child-process suite (which sees only the line).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace quorval::chrome_host::startup_cases {

inline const std::string kId = "abcdefghijklmnopabcdefghijklmnop";
inline const std::string kToken = "Q7r2TzK9mWx4Lp0aBc3Dd5Ee6Ff7Gg8Hh9Ii0Jj1Kk2Ll3Mm4Nn5Oo6Pp7Qq8Rr9";
inline const std::string kCaller = "chrome-extension://" + kId + "/";

inline std::string file_with(const std::string& address, const std::string& id, const std::string& token) {
  return "{\"address\":\"" + address + "\",\"extension_id\":\"" + id + "\",\"protocol\":1,\"token\":\"" +
         token + "\"}";
}
inline std::string good_file() {
  return file_with("127.0.0.1:1", kId, kToken);
}

struct StartupCase {
  std::string name;
  std::optional<std::string> file;    // nullopt: no connection file
  std::optional<std::string> caller;  // nullopt: no argument
  HostError reason;
};

inline std::vector<StartupCase> faulty_startup_cases() {
  const std::string upper_caller =
      "chrome-extension://" + std::string("ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP") + "/";
  return {
      {"NoConnectionFile", std::nullopt, kCaller, HostError::connection_file_unreadable},
      {"FileNotJson", "{\"address\":", kCaller, HostError::invalid_json},
      {"FileWithTrailingText", good_file() + " x", kCaller, HostError::invalid_json},
      {"RootIsArray", "[" + good_file() + "]", kCaller, HostError::missing_extension_identity},
      {"NoExtensionId", R"({"address":"127.0.0.1:1","token":")" + kToken + "\"}", kCaller,
       HostError::missing_extension_identity},
      {"ExtensionIdNotString", R"({"address":"127.0.0.1:1","extension_id":7,"token":")" + kToken + "\"}",
       kCaller, HostError::missing_extension_identity},
      {"ExtensionId31Letters", file_with("127.0.0.1:1", kId.substr(1), kToken), kCaller,
       HostError::invalid_extension_identity},
      {"ExtensionId33Letters", file_with("127.0.0.1:1", kId + "a", kToken), kCaller,
       HostError::invalid_extension_identity},
      {"ExtensionIdWithQ", file_with("127.0.0.1:1", "q" + kId.substr(1), kToken), kCaller,
       HostError::invalid_extension_identity},
      {"ExtensionIdUpperCase", file_with("127.0.0.1:1", "A" + kId.substr(1), kToken), kCaller,
       HostError::invalid_extension_identity},
      {"NoCaller", good_file(), std::nullopt, HostError::missing_chrome_caller},
      {"CallerInUpperCase", good_file(), upper_caller, HostError::caller_not_detected_extension},
      {"CallerOfAnotherExtension", good_file(), "chrome-extension://" + std::string(32, 'b') + "/",
       HostError::caller_not_detected_extension},
      {"CallerWithoutScheme", good_file(), kId + "/", HostError::caller_not_detected_extension},
      {"CallerWithPath", good_file(), kCaller + "x", HostError::caller_not_detected_extension},
      {"NoAddress", R"({"extension_id":")" + kId + R"(","token":")" + kToken + "\"}", kCaller,
       HostError::missing_address},
      {"AddressNotString", R"({"address":80,"extension_id":")" + kId + R"(","token":")" + kToken + "\"}",
       kCaller, HostError::missing_address},
      {"PortZero", file_with("127.0.0.1:0", kId, kToken), kCaller, HostError::only_loopback},
      {"OtherLoopbackAddress", file_with("127.0.0.2:4000", kId, kToken), kCaller, HostError::only_loopback},
      {"AnyAddress", file_with("0.0.0.0:4000", kId, kToken), kCaller, HostError::only_loopback},
      {"Ipv6Loopback", file_with("[::1]:4000", kId, kToken), kCaller, HostError::only_loopback},
      {"HostName", file_with("localhost:4000", kId, kToken), kCaller, HostError::invalid_address},
      {"NoPort", file_with("127.0.0.1", kId, kToken), kCaller, HostError::invalid_address},
      {"PortTooLarge", file_with("127.0.0.1:65536", kId, kToken), kCaller, HostError::invalid_address},
      {"OctetWithLeadingZero", file_with("127.0.0.01:4000", kId, kToken), kCaller,
       HostError::invalid_address},
      {"NoToken", R"({"address":"127.0.0.1:1","extension_id":")" + kId + "\"}", kCaller,
       HostError::missing_token},
      {"TokenNotString", R"({"address":"127.0.0.1:1","extension_id":")" + kId + R"(","token":null})", kCaller,
       HostError::missing_token},
      {"Token39Bytes", file_with("127.0.0.1:1", kId, std::string(39, 't')), kCaller,
       HostError::invalid_bridge_token},
      {"Token201Bytes", file_with("127.0.0.1:1", kId, std::string(201, 't')), kCaller,
       HostError::invalid_bridge_token},
      // The extension id is checked before the caller, the caller before the address.
      {"BadIdBeatsMissingCaller", file_with("127.0.0.1:1", "x", kToken), std::nullopt,
       HostError::invalid_extension_identity},
      {"MissingCallerBeatsBadAddress", file_with("127.0.0.2:1", kId, kToken), std::nullopt,
       HostError::missing_chrome_caller},
  };
}

}  // namespace quorval::chrome_host::startup_cases
