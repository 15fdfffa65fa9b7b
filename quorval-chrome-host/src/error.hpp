// Why the host stopped. The texts are for tests and debugging only: the host never prints them, it
// prints the one fixed failure line instead.
#pragma once

#include <string_view>

namespace quorval::chrome_host {

enum class HostError {
  profile_unavailable,
  connection_file_unreadable,
  connection_file_untrusted,
  invalid_json,
  missing_extension_identity,
  invalid_extension_identity,
  missing_chrome_caller,
  caller_not_detected_extension,
  missing_address,
  invalid_address,
  only_loopback,
  missing_token,
  invalid_bridge_token,
  connect_failed,
  listener_not_ours,
  no_delay_refused,
  hello_not_written,
  duplicate_failed,
  invalid_message_length,
  end_of_stream,
  read_failed,
  write_failed,
};

constexpr std::string_view describe(HostError e) noexcept {
  switch (e) {
    case HostError::profile_unavailable:
      return "Profile unavailable";
    case HostError::connection_file_unreadable:
      return "Cannot read bridge connection file";
    case HostError::connection_file_untrusted:
      return "Bridge connection file is not private to this user";
    case HostError::invalid_json:
      return "Invalid JSON";
    case HostError::missing_extension_identity:
      return "Missing extension identity";
    case HostError::invalid_extension_identity:
      return "Invalid extension identity";
    case HostError::missing_chrome_caller:
      return "Missing Chrome caller";
    case HostError::caller_not_detected_extension:
      return "Chrome caller is not the detected extension";
    case HostError::missing_address:
      return "Missing address";
    case HostError::invalid_address:
      return "Invalid socket address";
    case HostError::only_loopback:
      return "Only loopback is permitted";
    case HostError::missing_token:
      return "Missing token";
    case HostError::invalid_bridge_token:
      return "Invalid bridge token";
    case HostError::connect_failed:
      return "Cannot connect to the bridge";
    case HostError::listener_not_ours:
      return "Bridge listener belongs to another user";
    case HostError::no_delay_refused:
      return "Cannot set TCP no-delay";
    case HostError::hello_not_written:
      return "Cannot write the bridge hello";
    case HostError::duplicate_failed:
      return "Cannot duplicate the bridge connection";
    case HostError::invalid_message_length:
      return "Invalid message length";
    case HostError::end_of_stream:
      return "End of stream";
    case HostError::read_failed:
      return "Read failed";
    case HostError::write_failed:
      return "Write failed";
  }
  return "Unknown error";
}

// The one line the host ever writes to standard error (97 bytes with its line feed).
inline constexpr std::string_view kFailureLine =
    "Quorval Plavex bridge unavailable. Open Quorval desktop; the extension will retry automatically.\n";

}  // namespace quorval::chrome_host
