#include <set>

#include <gtest/gtest.h>

#include "config/app_context.h"

namespace quorval::config {
namespace {

const AppContext& context() {
  static const AppContext c = app_context(embedded_assets());
  return c;
}

const WindowConfig& window(std::string_view label) {
  for (const auto& w : context().config.windows) {
    if (w.label == label) return w;
  }
  throw std::runtime_error("no window " + std::string(label));
}

TEST(Identity, VersionTextIsTheSameEverywhere) {
  const auto& c = context();
  EXPECT_EQ(c.config.version, "26.163.0");
  EXPECT_EQ(c.config.version, QUORVAL_VERSION) << "the build's project version and the program's disagree";
  EXPECT_EQ(c.package.version.to_string(), c.config.version);
  EXPECT_EQ(c.package.version, (SemVer{26, 163, 0, "", ""}));
  const std::string url = update_check_url(c);
  EXPECT_TRUE(url.ends_with("/" + c.config.version)) << url;
  EXPECT_EQ(url, "https://api.quorval.ai/api/v1/desktop-updates/" + current_update_target().target + "/" +
                     current_update_target().arch + "/26.163.0");
}

TEST(Identity, PackageAndPluginSettings) {
  const auto& c = context();
  EXPECT_EQ(c.package.name, "Quorval");
  EXPECT_EQ(c.package.package_name, "quorval-desktop");
  EXPECT_EQ(c.config.identifier, "ai.quorval.desktop");
  EXPECT_EQ(c.config.development_url.buffer(), "http://localhost:1420/");
  EXPECT_FALSE(c.config.development_build);
  // The updater is the only plug-in with settings of its own.
  ASSERT_TRUE(c.config.plugins.is_object());
  EXPECT_EQ(c.config.plugins.size(), 1u);
  EXPECT_TRUE(c.config.plugins.contains("updater"));
  EXPECT_EQ(c.config.bundle.external_binaries,
            (std::vector<std::string>{"binaries/quorval-native", "binaries/quorval-chrome-host"}));
  EXPECT_TRUE(c.config.security.asset_protocol_scope.empty());
  EXPECT_TRUE(c.config.security.modify_page_policy);
}

TEST(Windows, ThreeInCreationOrderWithUniqueLabelsAndTheirPages) {
  const auto& windows = context().config.windows;
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].label, "main");
  EXPECT_EQ(windows[1].label, "scribe-widget");
  EXPECT_EQ(windows[2].label, "teach-hud");
  EXPECT_EQ(windows[0].url, "index.html");
  EXPECT_EQ(windows[1].url, "index.html?widget=1");
  EXPECT_EQ(windows[2].url, "index.html?widget=teach");
  EXPECT_EQ(windows[2].title, "Quorval is learning");
  // Every page the windows load is served as the main page.
  for (const auto& w : windows) {
    EXPECT_EQ(serve_asset(context(), w.url).body, serve_asset(context(), "/index.html").body) << w.label;
  }
}

TEST(Windows, MainStartsMaximizedFramelessAndCannotShrinkBelowItsMinimum) {
  const auto& main = window("main");
  EXPECT_TRUE(main.visible && main.focus && main.maximized && main.center);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.transparent);
  EXPECT_EQ(main.background_color, (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(main.width, 1320);
  EXPECT_EQ(main.height, 860);
  EXPECT_EQ(main.min_width, 980);
  EXPECT_EQ(main.min_height, 640);
  EXPECT_EQ(main.theme, Theme::dark);
  EXPECT_FALSE(main.x || main.y);
}

TEST(Windows, SmallPanelsFloatHiddenWithoutFocusControlsOrShadowAndDifferOnlyWhereDeclared) {
  for (const char* label : {"scribe-widget", "teach-hud"}) {
    const auto& w = window(label);
    EXPECT_FALSE(w.visible || w.focus) << label;
    EXPECT_TRUE(w.focusable) << label;
    EXPECT_TRUE(w.always_on_top && w.visible_on_all_workspaces && w.skip_taskbar) << label;
    EXPECT_FALSE(w.resizable || w.maximizable || w.minimizable || w.closable || w.shadow) << label;
    EXPECT_FALSE(w.decorations) << label;
    EXPECT_TRUE(w.transparent) << label;
    EXPECT_FALSE(w.min_width || w.background_color || w.theme) << label;
    EXPECT_EQ(w.width, 320) << label;
  }
  EXPECT_EQ(window("scribe-widget").height, 64);
  EXPECT_EQ(window("teach-hud").height, 156);

  WindowConfig scribe = window("scribe-widget");
  const WindowConfig& hud = window("teach-hud");
  scribe.label = hud.label;
  scribe.url = hud.url;
  scribe.title = hud.title;
  scribe.height = hud.height;
  EXPECT_EQ(scribe, hud) << "the two panels must share every flag";
}

TEST(DefaultIcon, Is32By32RgbaWithTransparentCornersAndAVisibleMark) {
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 3), 255);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    if (icon.rgba[i + 3] == 255) {
      colours.insert(icon.rgba[i] << 16 | icon.rgba[i + 1] << 8 | icon.rgba[i + 2]);
    }
  }
  EXPECT_GE(colours.size(), 2u) << "the mark should stand out from its disc";
}

TEST(SemVer, ParsesAndOrdersAsSemanticVersioning) {
  EXPECT_FALSE(parse_semver("26.163").has_value());
  EXPECT_FALSE(parse_semver("01.2.3").has_value());
  EXPECT_FALSE(parse_semver("1.2.3-").has_value());
  EXPECT_FALSE(parse_semver("1.2.3-01").has_value());
  auto v = [](const char* s) { return *parse_semver(s); };
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
  EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
  EXPECT_LT(v("1.0.0-rc.1"), v("1.0.0"));
  EXPECT_LT(v("26.99.0"), v("26.163.0"));
  EXPECT_EQ(v("1.0.0+build.5"), v("1.0.0"));
}

}  // namespace
}  // namespace quorval::config
