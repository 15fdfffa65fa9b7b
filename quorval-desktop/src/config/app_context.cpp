#include "config/app_context.h"

#include <boost/url/parse.hpp>

namespace quorval::config {

#ifdef QUORVAL_DEVELOPMENT_BUILD
constexpr bool kDevelopmentBuild = true;
#else
constexpr bool kDevelopmentBuild = false;
#endif

AppContext app_context(EmbeddedAssets assets) {
  return app_context(std::move(assets), product_settings());
}

AppContext app_context(EmbeddedAssets assets, const Settings& settings) {
  Configuration config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.development_url = boost::urls::url(*boost::urls::parse_absolute_uri(kDevelopmentUrl));
  config.development_build = kDevelopmentBuild;
  config.frontend_dist = "../dist";
  config.bundle = Bundle{
      .active = true,
      .targets = "all",
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                "icons/icon.ico"},
      .external_binaries = {"binaries/quorval-native", "binaries/quorval-chrome-host"},
  };
  config.windows = window_configs();
  config.security.csp = content_security_policy(settings, kDevelopmentBuild);
  config.updater = updater_settings(settings);
  config.plugins = plugin_settings_json(config.updater);

  PackageInfo package{std::string(kProductName), *parse_semver(kVersion), "", "", std::string(kPackageName)};

  return AppContext{
      .config = std::move(config),
      .settings = settings,
      .package = std::move(package),
      .default_window_icon = default_window_icon(),
      .plugin_manifests = plugin_manifests(),
      .authority = product_authority(settings, kDevelopmentBuild),
      .assets = std::move(assets),
  };
}

AssetResponse serve_asset(const AppContext& context, std::string_view path, const PageNonces& nonces) {
  if (!context.config.security.modify_page_policy) {
    return serve_asset(EmbeddedAssets{context.assets.table, {}}, context.config.security.csp, path);
  }
  return serve_asset(context.assets, context.config.security.csp, path, nonces);
}

std::string update_check_url(const AppContext& context) {
  const auto& endpoints = context.config.updater.endpoints;
  if (endpoints.empty()) return {};
  return update_endpoint_url(endpoints.front(), current_update_target(), context.config.version);
}

}  // namespace quorval::config
