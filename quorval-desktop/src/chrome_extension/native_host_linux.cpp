// The native-messaging host's Linux side: Chrome's per-user manifest folders and the XDG bridge folder.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "chrome_extension/native_host.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/private_file.h"

namespace quorval::chrome_extension {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env_dir(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> home_dir(const EnvLookup& env) {
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

// The one replacing write, as the bridge's files need it: a link at the target is replaced itself,
// never written through, and the folder must be this user's and no link.
std::expected<void, core::ReplaceFailure> replace_bridge_file(const fs::path& path, std::string_view text,
                                                              unsigned mode, core::FolderRule folder) {
  return core::replace_file(
      path, text, core::ReplaceRule{.mode = mode, .links = core::LinkRule::replace_link, .folder = folder});
}

}  // namespace

LinuxNativeHostPlatform::LinuxNativeHostPlatform(std::optional<fs::path> resource_dir, EnvLookup env)
    : resource_dir_(std::move(resource_dir)), env_(std::move(env)) {}

std::optional<fs::path> LinuxNativeHostPlatform::running_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> LinuxNativeHostPlatform::config_home() const {
  if (auto xdg = absolute_env_dir(env_, "XDG_CONFIG_HOME")) return xdg;
  if (auto home = home_dir(env_)) return *home / ".config";
  return std::nullopt;
}

std::vector<fs::path> LinuxNativeHostPlatform::registration_paths() const {
  auto config = config_home();
  if (!config) return {};
  std::vector<fs::path> out;
  for (const char* browser : {"google-chrome", "chromium"})
    out.push_back(*config / browser / "NativeMessagingHosts" / std::string(kNativeHostManifestFileName));
  return out;
}

// Chrome on Linux reads the manifest only from its own folders, so it is written there.
RegistrationOutcome LinuxNativeHostPlatform::register_native_host(const core::JsonValue& manifest) {
  auto paths = registration_paths();
  if (paths.empty()) return std::unexpected(RegistrationStartFailure{"no configuration folder"});
  auto text = core::write_json(manifest);
  if (!text) return std::unexpected(RegistrationStartFailure{text.error().message});
  std::size_t browsers = 0;
  std::size_t registered = 0;
  for (const auto& path : paths) {
    // Only a browser this user has run has its folder: none is made for one that is not installed.
    const fs::path hosts = path.parent_path();
    std::error_code ec;
    if (!fs::is_directory(hosts.parent_path(), ec)) continue;
    ++browsers;
    // One browser's folder that cannot be written (a root-owned leftover, a read-only profile) is
    // skipped with a line: it does not keep the bridge from the other browsers.
    auto skip = [&] {
      core::logger("quorval_desktop_lib::chrome_extension")
          ->warn("Chrome native host not registered in {}: the folder cannot be written", hosts.string());
    };
    // The browser's own kind of folder, with the user's usual mode (the umask decides), as the
    // browser would make it; one that exists keeps its mode.
    if (::mkdir(hosts.c_str(), 0777) != 0 && errno != EEXIST) {
      skip();
      continue;
    }
    // The manifest names no secret: Chrome must be able to read it like any other file of the user.
    if (!replace_bridge_file(path, *text, 0644, core::FolderRule::own_folder)) {
      skip();
      continue;
    }
    ++registered;
  }
  // No browser folder at all, or none that took the manifest: nothing is registered, which is no
  // success.
  if (browsers == 0 || registered == 0) return 1;
  return 0;
}

std::expected<fs::path, std::string> bridge_directory(const EnvLookup& env) {
  auto folder = bridge_files::bridge_directory(env);
  if (!folder) return std::unexpected(std::string("Profile unavailable"));
  return *folder;
}

}  // namespace quorval::chrome_extension
