#include "chrome_extension/native_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/json_writer.h"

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

bool is_host_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;  // follows links
}

// One complete write of `text` over `path`, with `mode` for a new file and enforced on an old one.
std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(std::string("Cannot save bridge configuration"));
  // An older file keeps its mode through O_TRUNC; the token must not stay readable by others.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return std::unexpected(std::string("Cannot write bridge configuration"));
  return {};
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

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

RegistrationOutcome LinuxNativeHostPlatform::register_native_host(const fs::path& manifest_path,
                                                                  const core::JsonValue& manifest) {
  (void)manifest_path;  // Chrome on Linux reads the manifest only from its own folders
  auto paths = registration_paths();
  if (paths.empty()) return std::unexpected(RegistrationStartFailure{"no configuration folder"});
  auto text = core::write_json(manifest);
  if (!text) return std::unexpected(RegistrationStartFailure{text.error().message});
  int status = 0;
  for (const auto& path : paths) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The manifest names no secret: Chrome must be able to read it like any other file of the user.
    if (ec || !write_whole_file(path, *text, 0644)) status = 1;
  }
  return status;
}

std::expected<fs::path, std::string> find_native_host_exe(NativeHostPlatform& platform) {
  auto program = platform.running_program();
  if (!program) return std::unexpected(std::string("Application location unavailable"));
  std::vector<fs::path> candidates;
  candidates.push_back(program->parent_path() / std::string(kNativeHostProgram));
  if (auto resources = platform.resource_dir())
    candidates.push_back(*resources / std::string(kNativeHostProgram));
  for (const auto& c : candidates) {
    if (is_host_file(c)) return c;
  }
  return std::unexpected(std::string(
      "Native Chrome host is missing from this desktop build. Build the Chrome bridge helper first."));
}

std::expected<fs::path, std::string> bridge_directory(const EnvLookup& env) {
  fs::path data_home;
  if (auto xdg = absolute_env_dir(env, "XDG_DATA_HOME")) {
    data_home = *xdg;
  } else if (auto home = home_dir(env)) {
    data_home = *home / ".local" / "share";
  } else {
    return std::unexpected(std::string("Profile unavailable"));
  }
  return data_home / std::string(kBridgeSubfolder);
}

std::expected<void, std::string> write_bridge_file(const fs::path& path, const core::JsonValue& value) {
  if (!path.has_parent_path() || !path.has_filename())
    return std::unexpected(std::string("Invalid connection path"));
  const fs::path folder = path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(std::string("Cannot create bridge configuration"));
  // Also for a folder left by an earlier run with a wider mode.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(std::string("Cannot create bridge configuration"));
  auto text = core::write_json(value);
  if (!text) return std::unexpected(std::string("Cannot write bridge configuration"));
  return write_whole_file(path, *text, 0600);
}

core::JsonValue native_host_manifest(const fs::path& host_path, std::string_view extension_id) {
  auto manifest = core::JsonValue::object();
  manifest.set("name", kNativeHostName);
  manifest.set("description", kNativeHostDescription);
  manifest.set("path", host_path.string());
  manifest.set("type", "stdio");
  manifest.set("allowed_origins",
               core::JsonValue::array({"chrome-extension://" + std::string(extension_id) + "/"}));
  return manifest;
}

core::JsonValue bridge_connection_file(std::string_view address, std::string_view extension_id,
                                       std::string_view token) {
  auto file = core::JsonValue::object();
  file.set("protocol", 1);
  file.set("address", address);
  file.set("extension_id", extension_id);
  file.set("token", token);
  return file;
}

std::expected<int, std::string> native_host_registration_error(const RegistrationOutcome& outcome) {
  if (!outcome) return std::unexpected(std::string("Cannot register Chrome native host"));
  return *outcome;
}

}  // namespace quorval::chrome_extension
