#pragma once

// The program's self-update: where it asks for a release, how it reads the answer, and the rule that
// only a package whose signature verifies against the configured key is installed. The HTTP fetch
// and the installer are the caller's; everything here is pure apart from the installer call.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"

namespace quorval::config {

// The updater's plug-in settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string windows_install_mode;    // "passive"
};

UpdaterSettings updater_settings(const Settings& settings);

// The plug-in settings object as the shell reads it: {"updater": {"endpoints", "pubkey", "windows"}}.
nlohmann::json plugin_settings_json(const UpdaterSettings& updater);

// The platform a release package is chosen for.
struct UpdateTarget {
  std::string target;  // operating system: "linux", "windows", "darwin"
  std::string arch;    // "x86_64", "aarch64"…
  std::string platform_key() const { return target + "-" + arch; }  // key under "platforms"
};

// The platform this program was built for.
UpdateTarget current_update_target();

// `endpoint` with its placeholders filled in.
std::string update_endpoint_url(std::string_view endpoint, const UpdateTarget& target,
                                std::string_view current_version);

// A release newer than the running program.
struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package for this platform
  std::string signature;  // its minisign signature (Base64 of the signature file)
};

// Reads the update feed's reply. 204 means no update (nothing, not an error); a 2xx release document
// yields the release when its version is newer than `current_version` and it has a package for the
// target. Failure: one sentence (unsuccessful status, unreadable document, no package for us).
std::expected<std::optional<Release>, std::string> read_update_reply(int status, std::string_view body,
                                                                     const UpdateTarget& target,
                                                                     std::string_view current_version);

// Installs a downloaded package (platform adapter).
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Runs the installer; the install mode is the configured one ("passive": progress only, no questions).
  virtual std::expected<void, std::string> install(std::string_view package,
                                                   std::string_view install_mode) = 0;
};

// The "version:" field of a minisign trusted comment (tab-separated "name:value" fields), if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Hands `package` to `installer` only when `signature` verifies against `pubkey` and its trusted
// comment names the version `offered_version`, newer than `running_version`; otherwise the installer
// is not called and the sentence says why.
std::expected<void, std::string> install_verified_update(std::string_view package, std::string_view signature,
                                                         const UpdaterSettings& settings,
                                                         PackageInstaller& installer,
                                                         std::string_view offered_version,
                                                         std::string_view running_version);

}  // namespace quorval::config
