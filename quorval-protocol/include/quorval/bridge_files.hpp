// Where the bridge's files live and what the connection file may name: the desktop program publishes
// by these rules, the native-messaging host and the stand-in extension read by them, so all three
// find one folder and agree on which extension ids and tokens are well formed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::bridge_files {

// Below the user's local application data folder.
inline constexpr std::string_view kBridgeSubfolder = "Quorval/PlavexBridge";
inline constexpr std::string_view kConnectionFileName = "connection.json";

// The connection file's token: the program makes one of kTokenLength characters; the host takes any
// length from kMinTokenBytes to kMaxTokenBytes.
inline constexpr std::size_t kTokenLength = 64;
inline constexpr std::size_t kMinTokenBytes = 40;
inline constexpr std::size_t kMaxTokenBytes = 200;

// A Chrome extension id: 32 letters 'a' to 'p'.
inline constexpr std::size_t kExtensionIdLength = 32;

constexpr bool is_extension_id(std::string_view id) noexcept {
  if (id.size() != kExtensionIdLength) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// The origin Chrome names an extension by: the host's first argument, the manifest's allowed origin.
inline constexpr std::string_view kExtensionOriginPrefix = "chrome-extension://";

inline std::string extension_origin(std::string_view id) {
  std::string out(kExtensionOriginPrefix);
  out.append(id);
  out.push_back('/');
  return out;
}

// The bridge folder: $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share,
// joined with kBridgeSubfolder; nullopt when neither gives a folder. `env(name)` answers a variable's
// value or nullopt when it is not set.
template <class Env>
std::optional<std::filesystem::path> bridge_directory(const Env& env) {
  std::filesystem::path data_home;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    data_home = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    data_home = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return data_home / kBridgeSubfolder;
}

// The bridge folder on Windows: %LOCALAPPDATA% (when it names an absolute path) joined with
// kBridgeSubfolder; nullopt when it does not.
template <class Env>
std::optional<std::filesystem::path> local_app_data_bridge_directory(const Env& env) {
  auto local = env("LOCALAPPDATA");
  if (!local || local->empty() || !std::filesystem::path(*local).is_absolute()) return std::nullopt;
  return std::filesystem::path(*local) / kBridgeSubfolder;
}

// The connection file below a data home folder, for peers that are given the folder itself.
inline std::filesystem::path connection_file_below(const std::filesystem::path& data_home) {
  return data_home / kBridgeSubfolder / kConnectionFileName;
}

}  // namespace quorval::bridge_files
