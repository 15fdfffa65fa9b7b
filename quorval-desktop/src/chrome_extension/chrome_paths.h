#pragma once

// Where this platform's Chrome keeps its profiles and its program: the platform's half of extension
// discovery and of the settings page command, one backend per platform (chrome_paths_linux.cpp,
// chrome_paths_win32.cpp). Plain functions over the given environment; they only look at files.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chrome_extension/discovery_result.h"
#include "chrome_extension/environment.h"

namespace quorval::chrome_extension {

struct ProfileRoot {
  ChromeBrowser browser;
  std::filesystem::path path;
};

// The profile roots in the order scanned, or "Profile unavailable" when the environment names none.
// Linux: "google-chrome" and then "chromium" in the user's configuration folder ($XDG_CONFIG_HOME
// when absolute, else $HOME/.config). Windows: Chrome's "Google/Chrome/User Data" under LOCALAPPDATA.
std::expected<std::vector<ProfileRoot>, std::string> chrome_profile_roots(const EnvLookup& env);

// The browser's executable, or none. Linux: the first regular, executable file (links followed) named
// by browser_program_names in the absolute folders of PATH, in PATH's order. Windows (Chrome only):
// "Google/Chrome/Application/chrome.exe" under LOCALAPPDATA, PROGRAMFILES and PROGRAMFILES(X86), in
// this order, an unset variable left out; the first that names a regular file (links followed).
std::optional<std::filesystem::path> find_chrome_exe(ChromeBrowser browser, const EnvLookup& env);

}  // namespace quorval::chrome_extension
