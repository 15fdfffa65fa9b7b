#include "config/updater.h"

#include "config/minisign.h"
#include "config/version.h"
#include "core/json_reader.h"

namespace quorval::config {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string string_at(const core::JsonValue& object, std::string_view key) {
  const auto* v = object.find(key);
  return v && v->is_string() ? v->as_string() : std::string{};
}

// A release document is three levels deep; a deeper reply is not one.
constexpr std::size_t kReleaseDepth = 8;

}  // namespace

UpdaterSettings updater_settings(const Settings& settings) {
  return UpdaterSettings{
      .endpoints = {settings.service_base_url +
                    "/api/v1/desktop-updates/{{target}}/{{arch}}/{{current_version}}"},
      .pubkey = settings.update_public_key,
      .windows_install_mode = "passive",
  };
}

nlohmann::json plugin_settings_json(const UpdaterSettings& updater) {
  return {{"updater",
           {{"endpoints", updater.endpoints},
            {"pubkey", updater.pubkey},
            {"windows", {{"installMode", updater.windows_install_mode}}}}}};
}

UpdateTarget current_update_target() {
#if defined(_WIN32)
  std::string target = "windows";
#elif defined(__APPLE__)
  std::string target = "darwin";
#else
  std::string target = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  std::string arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  std::string arch = "i686";
#else
  std::string arch = "unknown";
#endif
  return {target, arch};
}

std::string update_endpoint_url(std::string_view endpoint, const UpdateTarget& target,
                                std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", target.target);
  replace_all(url, "{{arch}}", target.arch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

std::expected<std::optional<Release>, std::string> read_update_reply(int status, std::string_view body,
                                                                     const UpdateTarget& target,
                                                                     std::string_view current_version) {
  if (status == 204) return std::optional<Release>{};
  if (status < 200 || status > 299) {
    return std::unexpected("The update server answered with status " + std::to_string(status) + ".");
  }
  const std::string unreadable = "The update server's answer is not a release document.";
  auto parsed = core::parse_json(body, {.max_depth = kReleaseDepth});
  if (!parsed) {
    return std::unexpected("The update server's answer is not valid JSON: " + parsed.error().message + ".");
  }
  const core::JsonValue& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(unreadable);

  Release release{string_at(doc, "version"), string_at(doc, "notes"), string_at(doc, "pub_date"), {}, {}};
  std::string_view version_text = release.version;
  if (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto offered = parse_semver(version_text);
  auto running = parse_semver(current_version);
  if (!offered || !running) return std::unexpected(unreadable);
  if (*offered <= *running) return std::optional<Release>{};

  const auto* platforms = doc.find("platforms");
  if (!platforms || !platforms->is_object()) return std::unexpected(unreadable);
  const auto* entry = platforms->find(target.platform_key());
  if (!entry || !entry->is_object()) {
    return std::unexpected("The update " + release.version + " has no package for " + target.platform_key() +
                           ".");
  }
  release.url = string_at(*entry, "url");
  release.signature = string_at(*entry, "signature");
  if (release.url.empty() || release.signature.empty()) return std::unexpected(unreadable);
  return release;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  // Tab-separated "name:value" fields, as the release signing writes them.
  while (!trusted_comment.empty()) {
    const std::size_t end = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, end);
    if (field.starts_with("version:")) return std::string(field.substr(8));
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::expected<void, std::string> install_verified_update(std::string_view package, std::string_view signature,
                                                         const UpdaterSettings& settings,
                                                         PackageInstaller& installer,
                                                         std::string_view offered_version,
                                                         std::string_view running_version) {
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto verified = verify_minisign(*key, package, signature);
  if (!verified) return std::unexpected(verified.error());
  // The number the server offered is only its word: the version that counts is the one signed with
  // the package, so an older signed build cannot come back under a higher number.
  auto strip = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    return v;
  };
  const auto named = signed_version(*verified);
  const auto signed_semver = named ? parse_semver(strip(*named)) : std::nullopt;
  if (!signed_semver) return std::unexpected(std::string("The update signature does not name the version it signs."));
  const auto offered = parse_semver(strip(offered_version));
  if (!offered || !(*offered == *signed_semver))
    return std::unexpected("The update signature is for version " + *named + ", not the offered " +
                           std::string(offered_version) + ".");
  const auto running = parse_semver(strip(running_version));
  if (!running || !(*running < *signed_semver))
    return std::unexpected("The signed update " + *named + " is not newer than the running " +
                           std::string(running_version) + ".");
  return installer.install(package, settings.windows_install_mode);
}

}  // namespace quorval::config
