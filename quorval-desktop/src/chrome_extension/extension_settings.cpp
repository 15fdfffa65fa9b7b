#include "chrome_extension/extension_settings.h"

#include "chrome_extension/browser_launcher.h"
#include "chrome_extension/extension_commands.h"
#include "chrome_extension/extension_discovery.h"
#include "chrome_extension/website_scope.h"
#include "core/runtime.h"
#include "core/url.h"

namespace quorval::chrome_extension {

std::expected<std::string, std::string> extension_settings_url(std::string_view page_url,
                                                               const std::vector<std::string>& origins) {
  auto url = core::Url::parse(page_url);
  if (!url) return std::unexpected(std::string("Invalid extension settings page"));
  std::string joined;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (i > 0) joined += ',';
    joined += origins[i];
  }
  url->append_query_pair("add", joined);
  return url->href();
}

boost::asio::awaitable<std::expected<void, std::string>> open_extension_settings(
    shell::AppHandle app, ExtensionDiscoveryState& discovery,
    std::optional<std::vector<std::string>> origins) {
  if (origins && !check_website_scope(*origins))
    co_return std::unexpected(std::string("Invalid website scope"));
  // Built before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  auto refreshing = refresh_extension_bridge(app, discovery, false);
  auto result = co_await std::move(refreshing);
  if (!result) co_return std::unexpected(result.error());
  if (result->candidates.size() != 1) {
    co_return std::unexpected(
        std::string("Choose one enabled Quorval extension in Chrome before opening connection settings."));
  }
  const ExtensionCandidate candidate = result->candidates.front();
  std::string url = "chrome-extension://" + candidate.extension_id + "/" + candidate.options_page;
  if (origins) {
    auto with_query = extension_settings_url(url, *origins);
    if (!with_query) co_return std::unexpected(with_query.error());
    url = std::move(*with_query);
  }

  // The file checks and the start block briefly: on the blocking pool.
  auto env = discovery.env();
  auto launcher = discovery.launcher();
  auto job = [env, launcher, candidate, url]() -> std::expected<void, std::string> {
    auto exe = find_chrome_exe(candidate.browser, env);
    if (!exe) return std::unexpected(std::string("Chrome installation was not found"));
    // The profile name is one argument, spaces and all; nothing passes through a shell.
    auto launched = launcher->launch(*exe, {"--profile-directory=" + candidate.profile, url});
    if (!launched) return std::unexpected(std::string("Cannot open Chrome extension settings"));
    return {};
  };
  // The lambda captures locals only and its handle is a local (g++ 12, see the refresh).
  auto launching = app->runtime().spawn_blocking(std::move(job));
  auto started = co_await launching.join();
  if (!started) co_return std::unexpected(std::string("Cannot open Chrome extension settings"));
  co_return *started;
}

Task<core::CommandResult> chrome_extension_open_settings(AppHandle app, ChromeExtensionState&,
                                                         std::optional<Strings> origins) {
  auto discovery = app->try_state<ExtensionDiscoveryState>();
  if (!discovery) co_return std::unexpected(std::string("Extension discovery is not set up."));
  auto opening = open_extension_settings(app, *discovery, std::move(origins));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  co_return core::command_null();
}

}  // namespace quorval::chrome_extension
