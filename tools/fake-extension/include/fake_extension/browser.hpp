// The browser's side of the stand-in extension: its files (tools/fake-extension/extension) installed
// in a profile as Chrome lays an installed extension out, the native-messaging host looked up through
// the registration the desktop program writes, and the answers a current extension gives. Test code.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::fake_extension {

// Chrome's id for the "key" of the stand-in's manifest.json (the first 32 hex digits of the key's
// SHA-256, 0-f written as a-p).
inline constexpr std::string_view kFakeExtensionId = "lhjollhneeaajnnpnhjiobplkkdbpoje";
inline constexpr std::string_view kNativeHostName = "ai.quorval.plavex";

// "chrome-extension://<id>/", the origin Chrome hands the host as its first argument.
std::string extension_origin(std::string_view id);

// The stand-in's extension folder in the source tree.
std::filesystem::path extension_files();

struct InstallOptions {
  std::filesystem::path config_home;      // the XDG configuration folder (~/.config)
  std::string browser = "google-chrome";  // or "chromium"
  std::string profile = "Default";
  std::filesystem::path files = extension_files();
  std::string id = std::string(kFakeExtensionId);
};

// Copies the extension files to <config>/<browser>/<profile>/Extensions/<id>/<version>_0 (the
// version from their manifest.json) and records the id in the profile's Preferences as the browser
// records an extension it installed itself, enabled, keeping the file's other entries. Returns the
// installed folder.
std::expected<std::filesystem::path, std::string> install_extension(const InstallOptions& options);

// The host program registered for `id`, as Chrome finds it: the manifest
// <config>/<browser>/NativeMessagingHosts/ai.quorval.plavex.json of type "stdio" whose
// "allowed_origins" holds the id's origin and whose "path" is absolute.
std::expected<std::filesystem::path, std::string> registered_host(const std::filesystem::path& config_home,
                                                                  const std::string& browser,
                                                                  std::string_view id);

// A current extension's reply to one frame from the host: hello with both lease modes, a lease with
// every capability, "page.read" with a fixed chart page, any other command with an empty result.
// None for a frame that is not a command (the ready reply, events).
std::optional<std::string> auto_answer(std::string_view frame);

}  // namespace quorval::fake_extension
