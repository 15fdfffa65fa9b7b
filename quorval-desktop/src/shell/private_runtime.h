#pragma once

// The user's private folder for run-time files (the single-instance socket, the tray icon): the
// session's runtime folder when there is one, else a folder of our own under the temporary folder;
// either must be a real folder, owned by this user and 0700 — never one another user made or linked.

#include <expected>
#include <filesystem>
#include <string>

namespace quorval::shell {

std::expected<std::filesystem::path, std::string> private_runtime_folder(
    const std::filesystem::path& runtime_dir, const std::filesystem::path& temp_root = "/tmp");

// The private folder the tray icon's image is written to: "<identifier>-icons" in the runtime folder
// (made 0700 when missing, never a link), or, when that cannot be used, a fresh folder of this run's
// own under `temp_root` (mkdtemp), which the tray removes when it ends. An error only when neither
// can be made.
struct TrayIconFolder {
  std::filesystem::path path;
  bool for_this_run = false;
};
std::expected<TrayIconFolder, std::string> tray_icon_folder(const std::filesystem::path& runtime_dir,
                                                            const std::string& identifier,
                                                            const std::filesystem::path& temp_root = "/tmp");

}  // namespace quorval::shell
