// Start-up checks of the host: where the bridge connection file lives, what it must hold, and that
// Chrome started the host for the extension the desktop program detected.
#pragma once

#include "net.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorval::chrome_host {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// The bridge folder: the user's local application data folder joined with "Quorval/PlavexBridge": on
// Windows %LOCALAPPDATA%, elsewhere $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. Fails with profile_unavailable when no variable gives a folder. The desktop
// program's bridge publishes its file by the same rule.
std::expected<std::filesystem::path, HostError> bridge_directory(const EnvLookup& env);
std::expected<std::filesystem::path, HostError> connection_file_path(const EnvLookup& env);

// What the host takes from the connection file, checked.
struct BridgeSettings {
  std::string extension_id;
  sockaddr_in address{};
  std::string token;
};

// "127.0.0.1:<port>" with a port other than 0; any other address that parses is only_loopback, text that
// does not parse as an IP socket address is invalid_address.
std::expected<sockaddr_in, HostError> parse_bridge_address(std::string_view text);

// Steps in the order the host takes them: extension id, caller (argv[1], nullopt when absent), address,
// token. `file_bytes` is the whole connection file.
std::expected<BridgeSettings, HostError> check_settings(std::string_view file_bytes,
                                                        std::optional<std::string_view> caller);

// The largest connection file the host reads.
inline constexpr std::size_t kMaxConnectionFileBytes = 64 * 1024;

// The bytes of the connection file, when it can be trusted: a regular file (no link) owned by this
// user with mode 0600, in a folder (no link) owned by this user that no one else may enter.
// On Windows the same with access lists in place of modes: the folder and the file owned by this user,
// granting no one else but the system and the administrators.
// connection_file_unreadable when it is missing or cannot be read, connection_file_untrusted when it
// fails one of those checks.
std::expected<std::string, HostError> read_connection_file(const std::filesystem::path& path);

// Reads the connection file and checks it against the caller.
std::expected<BridgeSettings, HostError> load_settings(const EnvLookup& env,
                                                       std::optional<std::string_view> caller);

}  // namespace quorval::chrome_host
