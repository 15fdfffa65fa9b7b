// Where Chrome and Chromium keep their profiles and programs on Linux.
#include "chrome_extension/chrome_paths.h"

#include <unistd.h>

#include <string_view>
#include <system_error>

#include "chrome_extension/browser_launcher.h"

namespace quorval::chrome_extension {

namespace fs = std::filesystem;

std::expected<std::vector<ProfileRoot>, std::string> chrome_profile_roots(const EnvLookup& env) {
  fs::path config;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    config = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    config = fs::path(*home) / ".config";
  } else {
    return std::unexpected(std::string("Profile unavailable"));
  }
  return std::vector<ProfileRoot>{{ChromeBrowser::chrome, config / "google-chrome"},
                                  {ChromeBrowser::chromium, config / "chromium"}};
}

std::optional<fs::path> find_chrome_exe(ChromeBrowser browser, const EnvLookup& env) {
  auto path = env("PATH");
  if (!path) return std::nullopt;
  const auto names = browser_program_names(browser);
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    fs::path folder(std::string(rest.substr(0, colon)));
    // A relative entry would depend on our working folder.
    if (folder.is_absolute()) {
      for (const auto& name : names) {
        auto candidate = folder / name;
        std::error_code ec;
        if (fs::is_regular_file(fs::status(candidate, ec)) && ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace quorval::chrome_extension
