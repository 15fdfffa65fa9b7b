// The native-messaging host's Windows side: the program's own path, the bridge folder under
// %LOCALAPPDATA%, and the per-user registry key that names the manifest, written through reg.exe.
#include <windows.h>

#include <quorval/bridge_files.hpp>

#include "chrome_extension/native_host.h"
#include "core/windows_process.h"
#include "core/windows_text.h"

namespace quorval::chrome_extension {

namespace fs = std::filesystem;

namespace {

// The bridge folder by the host's own rule, with the variable read as UTF-8.
std::optional<fs::path> local_bridge_folder(const EnvLookup& env) {
  auto folder = bridge_files::local_app_data_bridge_directory([&](std::string_view name) -> std::optional<fs::path> {
    auto value = env(name);
    if (!value) return std::nullopt;
    auto path = core::windows::path_from_utf8(*value);
    // Not valid UTF-8: as good as unset.
    if (!path) return std::nullopt;
    return path;
  });
  if (!folder) return std::nullopt;
  return folder->make_preferred();
}

}  // namespace

std::expected<fs::path, std::string> bridge_directory(const EnvLookup& env) {
  auto folder = local_bridge_folder(env);
  if (!folder) return std::unexpected(std::string("Profile unavailable"));
  return *folder;
}

WindowsNativeHostPlatform::WindowsNativeHostPlatform(std::optional<fs::path> resource_dir, EnvLookup env,
                                                     std::optional<fs::path> registrar)
    : resource_dir_(std::move(resource_dir)), env_(std::move(env)), registrar_(std::move(registrar)) {}

std::optional<fs::path> WindowsNativeHostPlatform::running_program() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> WindowsNativeHostPlatform::manifest_path() const {
  auto folder = local_bridge_folder(env_);
  if (!folder) return std::nullopt;
  return *folder / std::string(kNativeHostManifestFileName);
}

std::vector<std::string> WindowsNativeHostPlatform::registration_args(const fs::path& manifest_path) {
  auto text = core::windows::to_utf8(manifest_path.wstring());
  return {"ADD", native_host_registry_key(), "/ve", "/t", "REG_SZ", "/d", text.value_or(std::string()), "/f"};
}

// The manifest itself was written into the bridge folder by the start; Chrome finds it through the
// key's default value.
RegistrationOutcome WindowsNativeHostPlatform::register_native_host(const core::JsonValue& manifest) {
  (void)manifest;
  auto path = manifest_path();
  if (!path) return std::unexpected(RegistrationStartFailure{"no bridge folder"});
  if (!core::windows::to_utf8(path->wstring()))
    return std::unexpected(RegistrationStartFailure{"the manifest path is not valid Unicode"});
  core::windows::StartRequest request;
  request.program = registrar_ ? *registrar_ : core::windows::system_program(L"reg.exe");
  request.args = registration_args(*path);
  request.std_in = ::GetStdHandle(STD_INPUT_HANDLE);
  request.std_out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  request.std_err = ::GetStdHandle(STD_ERROR_HANDLE);
  auto started = core::windows::start_process(request);
  if (!started) return std::unexpected(RegistrationStartFailure{started.error().message});
  auto code = core::windows::wait_for_exit(started->process, std::chrono::milliseconds(kRegistrarDeadlineMs));
  if (!code) {
    // A registrar that hangs is ended: nothing is left running behind the start.
    ::TerminateProcess(started->process, 1);
    ::WaitForSingleObject(started->process, 5000);
  }
  ::CloseHandle(started->process);
  if (!code) return std::unexpected(RegistrationStartFailure{"reg.exe did not finish in time"});
  return static_cast<int>(*code);
}

}  // namespace quorval::chrome_extension
