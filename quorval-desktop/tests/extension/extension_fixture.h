#pragma once

// A user's browser folders in a temporary HOME: profiles with their preference files and installed
// copies of an extension release, and the trust inventory of that release.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "chrome_extension/discovery_result.h"
#include "chrome_extension/trust_inventory.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "support/temp_dir.h"

namespace quorval::testing {

namespace fs = std::filesystem;
using chrome_extension::EnvLookup;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string json_text(std::string_view text) {
  return core::write_json(core::parse_json(text).value()).value();
}

inline constexpr const char* kIdA = "abcdefghijklmnopabcdefghijklmnop";
inline constexpr const char* kIdB = "ponmlkjihgfedcbaponmlkjihgfedcba";

// The release's manifest as packaged; installed copies also carry "key" and "update_url".
inline const char* kReleaseManifest = R"({"manifest_version":3,"name":"Quorval","version":"1.4.0",
  "options_ui":{"page":"src/options/index.html","open_in_tab":true},
  "permissions":["nativeMessaging","tabs"],"background":{"service_worker":"service-worker-loader.js"}})";

class ChromeHome {
 public:
  ChromeHome() {
    write_release(release_);
    inventory_ = chrome_extension::make_trust_inventory(release_).value();
  }

  const fs::path& home() const { return home_.path(); }
  fs::path config() const { return home() / ".config"; }
  fs::path user_data(chrome_extension::ChromeBrowser b = chrome_extension::ChromeBrowser::chrome) const {
    return config() / (b == chrome_extension::ChromeBrowser::chrome ? "google-chrome" : "chromium");
  }
  fs::path profile(const std::string& name,
                   chrome_extension::ChromeBrowser b = chrome_extension::ChromeBrowser::chrome) const {
    return user_data(b) / name;
  }
  const std::string& inventory() const { return inventory_; }

  EnvLookup env() const {
    auto vars = vars_;
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  void set_env(const std::string& name, std::optional<std::string> value) {
    if (value) {
      vars_[name] = *value;
    } else {
      vars_.erase(name);
    }
  }

  // Installs a copy of the release in the profile's Extensions folder (the store's layout) and
  // returns its folder.
  fs::path install(const std::string& profile_name, const std::string& id,
                   chrome_extension::ChromeBrowser b = chrome_extension::ChromeBrowser::chrome) {
    auto folder = profile(profile_name, b) / "Extensions" / id / "1.4.0_0";
    write_release(folder);
    auto manifest = core::parse_json(kReleaseManifest).value();
    manifest.set("key", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA");
    manifest.set("update_url", "https://clients2.google.com/service/update2/crx");
    write_file(folder / "manifest.json", core::write_json(manifest).value());
    return folder;
  }

  // Sets the settings entry of `id` in one of the profile's preference files, keeping the others.
  void set_settings(const std::string& profile_name, const std::string& id, std::string_view settings_json,
                    const char* file = "Preferences",
                    chrome_extension::ChromeBrowser b = chrome_extension::ChromeBrowser::chrome) {
    auto path = profile(profile_name, b) / file;
    core::JsonValue prefs = core::JsonValue::object();
    if (std::ifstream in(path); in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      prefs = core::parse_json(text).value();
    }
    auto extensions = prefs.find("extensions") ? *prefs.find("extensions") : core::JsonValue::object();
    auto settings = extensions.find("settings") ? *extensions.find("settings") : core::JsonValue::object();
    settings.set(id, core::parse_json(settings_json).value());
    extensions.set("settings", settings);
    prefs.set("extensions", extensions);
    write_file(path, core::write_json(prefs).value());
  }

  // An installed, enabled, verified copy.
  fs::path add_trusted(const std::string& profile_name, const std::string& id,
                       chrome_extension::ChromeBrowser b = chrome_extension::ChromeBrowser::chrome) {
    auto folder = install(profile_name, id, b);
    set_settings(profile_name, id, R"({"path":")" + id + R"(/1.4.0_0","state":1,"disable_reasons":[]})",
                 "Preferences", b);
    return folder;
  }

 private:
  static void write_release(const fs::path& folder) {
    write_file(folder / "manifest.json", kReleaseManifest);
    write_file(folder / "service-worker-loader.js", "import './assets/worker.js';\n");
    write_file(folder / ".vite" / "manifest.json",
               R"({"src/options/index.html":{"file":"assets/options.js"}})");
    write_file(folder / "assets" / "worker.js", "chrome.runtime.connectNative('ai.quorval.plavex');\n");
    write_file(folder / "assets" / "options.js", "document.title = 'Quorval';\n");
    write_file(folder / "src" / "options" / "index.html", "<!doctype html><title>Quorval</title>\n");
  }

  TempDir home_{"qv-chrome-home"};
  TempDir release_dir_{"qv-release"};
  fs::path release_ = release_dir_.path() / "release";
  std::string inventory_;
  std::map<std::string, std::string> vars_{{"HOME", home_.path().string()}};
};

}  // namespace quorval::testing
