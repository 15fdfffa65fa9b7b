// Where Google Chrome keeps its profiles and its program on Windows.
#include "chrome_extension/chrome_paths.h"

#include <system_error>

#include "core/windows_text.h"

namespace quorval::chrome_extension {

namespace fs = std::filesystem;

namespace {

// The folder a variable names, when it is set and names an absolute path in valid UTF-8.
std::optional<fs::path> folder_of(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  auto path = core::windows::path_from_utf8(*value);
  if (!path || !path->is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::expected<std::vector<ProfileRoot>, std::string> chrome_profile_roots(const EnvLookup& env) {
  auto local = folder_of(env, "LOCALAPPDATA");
  if (!local) return std::unexpected(std::string("Profile unavailable"));
  return std::vector<ProfileRoot>{{ChromeBrowser::chrome, (*local / "Google/Chrome/User Data").make_preferred()}};
}

std::optional<fs::path> find_chrome_exe(ChromeBrowser browser, const EnvLookup& env) {
  // Chromium has no installation of its own here: only Google Chrome is looked for.
  if (browser != ChromeBrowser::chrome) return std::nullopt;
  // The per-user installation first, then the machine-wide ones.
  for (const char* variable : {"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    auto base = folder_of(env, variable);
    if (!base) continue;
    auto candidate = (*base / "Google/Chrome/Application/chrome.exe").make_preferred();
    std::error_code ec;
    if (fs::is_regular_file(fs::status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

}  // namespace quorval::chrome_extension
