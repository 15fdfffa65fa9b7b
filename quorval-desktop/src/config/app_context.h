#pragma once

// The application context: everything the shell needs to start the program, built once from
// constants by `app_context` and read-only afterwards, so any thread may read it without a lock.

#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "config/assets.h"
#include "config/csp.h"
#include "config/icon.h"
#include "config/permissions.h"
#include "config/settings.h"
#include "config/updater.h"
#include "config/version.h"
#include "config/windows.h"

namespace quorval::config {

inline constexpr std::string_view kProductName = "Quorval";
inline constexpr std::string_view kIdentifier = "ai.quorval.desktop";
inline constexpr std::string_view kPackageName = "quorval-desktop";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:1420/";

struct Bundle {
  bool active = true;
  std::string targets = "all";
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;  // shipped beside the program's executable
};

enum class Pattern { plain, isolation };

struct SecurityConfig {
  ContentSecurityPolicy csp;
  bool freeze_prototype = false;
  bool modify_page_policy = true;                 // the shell adds hashes and nonces to served pages' policy
  std::vector<std::string> asset_protocol_scope;  // empty: the asset protocol serves no file
  Pattern pattern = Pattern::plain;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers; none
  std::vector<std::string> inline_capabilities;              // none: they arrive resolved
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  boost::urls::url development_url;
  bool development_build = false;  // loads `development_url` instead of the embedded assets
  std::string frontend_dist;       // relative to the configuration folder
  Bundle bundle;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool tray_icon = false;             // the set-up step builds the tray
  bool inject_global_object = false;  // pages reach the shell only through the invoke bridge
  bool macos_private_api = true;
  bool gtk_application_id = false;
  UpdaterSettings updater;  // the only plug-in settings; every other plug-in runs with defaults
  nlohmann::json plugins;   // the same, as the shell's plug-in settings object
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  Configuration config;
  // The settings the context was built from: the service the program and its pages talk to.
  Settings settings;
  PackageInfo package;
  RgbaImage default_window_icon;
  std::vector<PluginManifest> plugin_manifests;
  Authority authority;
  EmbeddedAssets assets;
};

// Builds the context from the program's constants, the product settings and `assets`. No effects,
// no failure path.
AppContext app_context(EmbeddedAssets assets);
// The same with other settings (other hosts or key), for tests and other deployments.
AppContext app_context(EmbeddedAssets assets, const Settings& settings);

// `serve_asset` with the context's assets and policy: what the shell's asset scheme answers.
AssetResponse serve_asset(const AppContext& context, std::string_view path, const PageNonces& nonces = {});

// The update feed address for this platform and version.
std::string update_check_url(const AppContext& context);

}  // namespace quorval::config
