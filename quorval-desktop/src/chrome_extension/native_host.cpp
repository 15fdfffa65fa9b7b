#include "chrome_extension/native_host.h"

#include <system_error>

#include "core/json_writer.h"
#include "core/program_name.h"
#include "core/private_file.h"
#include "core/trusted_program.h"

namespace quorval::chrome_extension {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> find_native_host_exe(NativeHostPlatform& platform) {
  auto program = platform.running_program();
  if (!program) return std::unexpected(std::string("Application location unavailable"));
  std::vector<fs::path> candidates;
  const std::string file_name = core::program_file_name(kNativeHostProgram);
  candidates.push_back(program->parent_path() / file_name);
  if (auto resources = platform.resource_dir()) candidates.push_back(*resources / file_name);
  // Chrome runs the registered program as this user: one that another user could change or swap is
  // refused, never passed over for the next place.
  for (const auto& c : candidates) {
    auto trusted = core::check_trusted_path(c, core::TrustedKind::program);
    if (trusted) return *trusted;
    if (trusted.error().kind == core::UntrustedPath::Kind::untrusted)
      return std::unexpected("The Chrome bridge helper cannot be trusted: " + trusted.error().reason + ".");
  }
  return std::unexpected(std::string(
      "Native Chrome host is missing from this desktop build. Build the Chrome bridge helper first."));
}

std::expected<void, std::string> write_bridge_file(const fs::path& path, const core::JsonValue& value) {
  if (!path.has_parent_path() || !path.has_filename())
    return std::unexpected(std::string("Invalid connection path"));
  auto text = core::write_json(value);
  if (!text) return std::unexpected(std::string("Cannot write bridge configuration"));
  // The connection file carries the bridge token: the folder is made private, the file 0600.
  auto replaced = core::replace_file(path, *text,
                                     core::ReplaceRule{.mode = 0600,
                                                       .links = core::LinkRule::replace_link,
                                                       .folder = core::FolderRule::private_folder});
  if (replaced) return {};
  switch (replaced.error().stage) {
    case core::ReplaceFailure::Stage::folder:
      return std::unexpected(std::string("Cannot create bridge configuration"));
    case core::ReplaceFailure::Stage::write:
      return std::unexpected(std::string("Cannot write bridge configuration"));
    case core::ReplaceFailure::Stage::create:
    case core::ReplaceFailure::Stage::replace:
      break;
  }
  return std::unexpected(std::string("Cannot save bridge configuration"));
}

void remove_connection_file(const EnvLookup& env) {
  auto folder = bridge_directory(env);
  if (!folder) return;
  std::error_code ec;
  fs::remove(*folder / std::string(kConnectionFileName), ec);
}

core::JsonValue native_host_manifest(const fs::path& host_path, std::string_view extension_id) {
  auto manifest = core::JsonValue::object();
  manifest.set("name", kNativeHostName);
  manifest.set("description", kNativeHostDescription);
  manifest.set("path", host_path.string());
  manifest.set("type", "stdio");
  manifest.set("allowed_origins", core::JsonValue::array({bridge_files::extension_origin(extension_id)}));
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
