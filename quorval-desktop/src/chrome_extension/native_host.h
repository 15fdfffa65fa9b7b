#pragma once

// The native-messaging host as the desktop program installs it: where the host program is found, the
// bridge folder and its two files (the host manifest and the connection file), and the registration
// of the manifest with Chrome.
//
// Registration and the process environment sit behind NativeHostPlatform, one backend per platform
// (native_host_linux.cpp, native_host_win32.cpp). The Linux backend writes the manifest into the
// per-user NativeMessagingHosts folders of Google Chrome and Chromium, which is where Chrome looks for
// it on Linux; the Windows backend points Chrome's per-user registry key at the manifest in the bridge
// folder through reg.exe; tests use a fake.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quorval/bridge_files.hpp>

#include "core/json_value.h"

#include "chrome_extension/environment.h"

namespace quorval::chrome_extension {

inline constexpr std::string_view kNativeHostName = "ai.quorval.plavex";
inline constexpr std::string_view kNativeHostManifestFileName = "ai.quorval.plavex.json";
inline constexpr std::string_view kNativeHostDescription = "Quorval Plavex Chrome bridge";
inline constexpr std::string_view kNativeHostProgram = "quorval-chrome-host";
inline constexpr std::string_view kBridgeSubfolder = bridge_files::kBridgeSubfolder;
inline constexpr std::string_view kConnectionFileName = bridge_files::kConnectionFileName;

// What running the registration gave: the registrar's exit status, or a failure to run it at all.
struct RegistrationStartFailure {
  std::string detail;
};
using RegistrationOutcome = std::expected<int, RegistrationStartFailure>;

// Reads one environment variable; nullopt when it is not set.

class NativeHostPlatform {
 public:
  virtual ~NativeHostPlatform() = default;
  // The running program's path; nullopt when it cannot be found.
  virtual std::optional<std::filesystem::path> running_program() = 0;
  // The application's resource folder; nullopt when the shell names none.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
  virtual const EnvLookup& environment() = 0;
  // Registers `manifest` with Chrome for the current user, where this platform's Chrome looks for it.
  // Blocks until done.
  virtual RegistrationOutcome register_native_host(const core::JsonValue& manifest) = 0;
};

// The Linux backend: the program from /proc/self/exe, no resource folder unless given, the process
// environment, and registration into the NativeMessagingHosts folders below `config_dirs()`.
class LinuxNativeHostPlatform : public NativeHostPlatform {
 public:
  explicit LinuxNativeHostPlatform(std::optional<std::filesystem::path> resource_dir = std::nullopt,
                                   EnvLookup env = process_environment());
  std::optional<std::filesystem::path> running_program() override;
  std::optional<std::filesystem::path> resource_dir() override { return resource_dir_; }
  const EnvLookup& environment() override { return env_; }
  // Writes into the NativeMessagingHosts folder of each browser whose own folder exists (made with
  // the user's usual mode when missing; no browser folder is ever made). Exit status 0 when each of
  // them got the manifest, 1 when a write failed or no browser folder exists; a start failure when
  // there is no configuration folder at all.
  RegistrationOutcome register_native_host(const core::JsonValue& manifest) override;

  // $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; nullopt when neither is set.
  std::optional<std::filesystem::path> config_home() const;
  // The manifest paths that registration writes, Google Chrome's first.
  std::vector<std::filesystem::path> registration_paths() const;

 private:
  std::optional<std::filesystem::path> resource_dir_;
  EnvLookup env_;
};

// Windows: the program from GetModuleFileNameW, no resource folder unless given, the process
// environment, and registration by running `registrar` (reg.exe from the system folder unless given)
// with "ADD", native_host_registry_key(), "/ve", "/t", "REG_SZ", "/d", the manifest's path, "/f": the
// registry key's default value names the manifest that the start wrote into the bridge folder. The
// registrar inherits our standard streams and is waited for (at most kRegistrarDeadline, then it is
// ended and counts as not run); its exit status is the outcome.
inline constexpr std::string_view kNativeHostRegistryKeyPrefix = "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\";
class WindowsNativeHostPlatform : public NativeHostPlatform {
 public:
  static constexpr int kRegistrarDeadlineMs = 30'000;
  explicit WindowsNativeHostPlatform(std::optional<std::filesystem::path> resource_dir = std::nullopt,
                                     EnvLookup env = process_environment(),
                                     std::optional<std::filesystem::path> registrar = std::nullopt);
  std::optional<std::filesystem::path> running_program() override;
  std::optional<std::filesystem::path> resource_dir() override { return resource_dir_; }
  const EnvLookup& environment() override { return env_; }
  RegistrationOutcome register_native_host(const core::JsonValue& manifest) override;

  // The manifest's path as registered: the bridge folder, a backslash, the manifest file name.
  std::optional<std::filesystem::path> manifest_path() const;
  // The registrar's arguments for the manifest at `manifest_path`.
  static std::vector<std::string> registration_args(const std::filesystem::path& manifest_path);

 private:
  std::optional<std::filesystem::path> resource_dir_;
  EnvLookup env_;
  std::optional<std::filesystem::path> registrar_;
};

// "HKCU\Software\Google\Chrome\NativeMessagingHosts\" followed by kNativeHostName.
inline std::string native_host_registry_key() {
  return std::string(kNativeHostRegistryKeyPrefix) + std::string(kNativeHostName);
}

// The path of the host program: beside the running program, else in the resource folder; only a
// regular file counts (links followed).
std::expected<std::filesystem::path, std::string> find_native_host_exe(NativeHostPlatform& platform);

// The bridge folder, by the rule the host looks for the connection file by: on Linux $XDG_DATA_HOME
// (when absolute) or $HOME/.local/share, on Windows %LOCALAPPDATA% (when absolute), joined with
// "Quorval/PlavexBridge". "Profile unavailable" when the environment names no such folder. Not created
// here. Defined by each platform's backend.
std::expected<std::filesystem::path, std::string> bridge_directory(const EnvLookup& env);

// Writes the compact JSON of `value` as `path`, creating the missing folders (0700). The file is
// readable by the user alone (0600) and its folder, which must be ours and no link, is closed to
// others (0700): the connection file carries the bridge token. The file is replaced atomically
// (core::replace_file), so a link or another file at `path` is replaced, never written through.
std::expected<void, std::string> write_bridge_file(const std::filesystem::path& path,
                                                   const core::JsonValue& value);

// Deletes the connection file of the bridge folder named by `env`, if any; errors are ignored.
void remove_connection_file(const EnvLookup& env);

// The NativeHostManifest for the host program at `host_path` and the one extension allowed to start it.
core::JsonValue native_host_manifest(const std::filesystem::path& host_path, std::string_view extension_id);

// The BridgeConnectionFile: address, extension id, protocol and token, keys in sorted order.
core::JsonValue bridge_connection_file(std::string_view address, std::string_view extension_id,
                                       std::string_view token);

// The registrar's exit status, or "Cannot register Chrome native host" when it could not run.
std::expected<int, std::string> native_host_registration_error(const RegistrationOutcome& outcome);

}  // namespace quorval::chrome_extension
