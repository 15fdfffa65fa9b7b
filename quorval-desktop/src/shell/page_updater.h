#pragma once

// The update check and installation the pages ask for. The check keeps the release it found; the
// installation downloads that release's package, reports progress on the page's channel
// ({event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}},
// {event: "Finished"}) and hands the package to the installer only when its signature verifies.
// The running program is never changed by a failure.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/updater.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "shell/app.h"

namespace quorval::shell {

struct PageUpdaterOptions {
  config::UpdaterSettings settings;
  std::string current_version;
  config::UpdateTarget target = config::current_update_target();
  core::HttpClientOptions client;
  std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
  std::size_t max_package_bytes = std::size_t{512} * 1024 * 1024;
  // The program came from the system's package (see installed_by_package_manager): the package
  // manager updates it, and the program must not replace a file that belongs to it.
  bool package_managed = false;
};

inline constexpr std::string_view kPackageManagedUpdates =
    "This installation is updated by your system's package manager.";

class PageUpdater : public std::enable_shared_from_this<PageUpdater> {
 public:
  static std::expected<std::shared_ptr<PageUpdater>, std::string> create(
      core::Runtime& runtime, PageUpdaterOptions options,
      std::shared_ptr<config::PackageInstaller> installer);

  // Answers {version, body} for a newer release, or null.
  void check(std::shared_ptr<InvokeReply> reply);
  // Answers null once the package is installed.
  void download_and_install(std::shared_ptr<Channel> progress, std::shared_ptr<InvokeReply> reply);

  PageUpdater(core::Runtime& runtime, PageUpdaterOptions options, std::shared_ptr<core::HttpClient> client,
              std::shared_ptr<config::PackageInstaller> installer);

 private:
  static boost::asio::awaitable<void> run_check(std::shared_ptr<PageUpdater> self,
                                                std::shared_ptr<InvokeReply> reply);
  static boost::asio::awaitable<void> run_install(std::shared_ptr<PageUpdater> self, config::Release release,
                                                  std::shared_ptr<Channel> progress,
                                                  std::shared_ptr<InvokeReply> reply);

  core::Runtime& runtime_;
  const PageUpdaterOptions options_;
  const std::shared_ptr<core::HttpClient> client_;
  const std::shared_ptr<config::PackageInstaller> installer_;
  std::mutex mutex_;
  std::optional<config::Release> found_;  // guarded by mutex_: the last check's release
  bool installing_ = false;               // guarded by mutex_
};

// Linux: the package is the program's new executable. It is written beside `target` and renamed over
// it, so the file is either the old or the whole new program; the next start runs the new one.
class ExecutableInstaller final : public config::PackageInstaller {
 public:
  explicit ExecutableInstaller(std::filesystem::path target) : target_(std::move(target)) {}
  std::expected<void, std::string> install(std::string_view package, std::string_view install_mode) override;

 private:
  const std::filesystem::path target_;
};

// True for a program under /usr/ but not /usr/local/: a distribution package put it there.
bool installed_by_package_manager(const std::filesystem::path& program);

// The file the running program was started from.
std::expected<std::filesystem::path, std::string> running_executable();

}  // namespace quorval::shell
