#include "shell/page_updater.h"

#include <cerrno>
#include <cstring>

#include "core/json_writer.h"
#include "core/logging.h"
#include "core/private_file.h"

namespace quorval::shell {
namespace asio = boost::asio;

namespace {

std::string as_json_text(const core::JsonValue& value) {
  auto written = core::write_json(value);
  return written ? std::move(*written) : std::string("null");
}

core::JsonValue progress_event(std::string_view event, std::optional<core::JsonValue> data) {
  core::JsonValue m = core::JsonValue::object();
  m.set("event", core::JsonValue(event));
  if (data) m.set("data", std::move(*data));
  return m;
}

core::JsonValue one_field(std::string key, core::JsonValue value) {
  core::JsonValue o = core::JsonValue::object();
  o.set(std::move(key), std::move(value));
  return o;
}

std::optional<std::uint64_t> content_length(const core::HttpResponseHead& head) {
  auto field = head.headers.find("content-length");
  if (!field || field->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *field) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string errno_text(int e) {
  return std::strerror(e);
}

}  // namespace

PageUpdater::PageUpdater(core::Runtime& runtime, PageUpdaterOptions options,
                         std::shared_ptr<core::HttpClient> client,
                         std::shared_ptr<config::PackageInstaller> installer)
    : runtime_(runtime),
      options_(std::move(options)),
      client_(std::move(client)),
      installer_(std::move(installer)) {}

std::expected<std::shared_ptr<PageUpdater>, std::string> PageUpdater::create(
    core::Runtime& runtime, PageUpdaterOptions options, std::shared_ptr<config::PackageInstaller> installer) {
  auto client = core::HttpClient::create(runtime.executor(), options.client);
  if (!client) return std::unexpected(client.error().message);
  return std::make_shared<PageUpdater>(runtime, std::move(options), std::move(*client), std::move(installer));
}

void PageUpdater::check(std::shared_ptr<InvokeReply> reply) {
  runtime_.spawn(run_check(shared_from_this(), std::move(reply)));
}

asio::awaitable<void> PageUpdater::run_check(std::shared_ptr<PageUpdater> self,
                                             std::shared_ptr<InvokeReply> reply) {
  const auto& options = self->options_;
  if (options.package_managed) {
    reply->reject_text(kPackageManagedUpdates);
    co_return;
  }
  if (options.settings.endpoints.empty()) {
    reply->reject_text("No update server is configured.");
    co_return;
  }
  std::string failure;
  for (const auto& endpoint : options.settings.endpoints) {
    core::HttpRequest request;
    request.url = config::update_endpoint_url(endpoint, options.target, options.current_version);
    request.headers.add("Accept", "application/json");
    auto exchange = self->client_->send(std::move(request), options.check_timeout);
    auto response = co_await std::move(exchange);
    if (!response) {
      failure = response.error().message;
      continue;
    }
    auto release = config::read_update_reply(static_cast<int>(response->status), response->body,
                                             options.target, options.current_version);
    if (!release) {
      failure = release.error();
      continue;
    }
    {
      std::lock_guard lock(self->mutex_);
      self->found_ = *release;
    }
    if (!*release) {
      reply->resolve("null");
      co_return;
    }
    core::JsonValue answer = core::JsonValue::object();
    answer.set("version", core::JsonValue((*release)->version));
    answer.set("body", (*release)->notes.empty() ? core::JsonValue() : core::JsonValue((*release)->notes));
    reply->resolve(as_json_text(answer));
    co_return;
  }
  reply->reject_text(failure);
}

void PageUpdater::download_and_install(std::shared_ptr<Channel> progress,
                                       std::shared_ptr<InvokeReply> reply) {
  config::Release release;
  {
    std::lock_guard lock(mutex_);
    if (options_.package_managed) return reply->reject_text(kPackageManagedUpdates);
    if (!found_) return reply->reject_text("No update was found to install; check for updates first.");
    if (installing_) return reply->reject_text("The update is already being installed.");
    installing_ = true;
    release = *found_;
  }
  runtime_.spawn(run_install(shared_from_this(), std::move(release), std::move(progress), std::move(reply)));
}

asio::awaitable<void> PageUpdater::run_install(std::shared_ptr<PageUpdater> self, config::Release release,
                                               std::shared_ptr<Channel> progress,
                                               std::shared_ptr<InvokeReply> reply) {
  struct Done {
    std::shared_ptr<PageUpdater> self;
    std::shared_ptr<InvokeReply> reply;
    ~Done() {
      // Cancelled on the way (the program ending): the page hears it ended without an update.
      reply->reject_text("The update was not installed.");
      std::lock_guard lock(self->mutex_);
      self->installing_ = false;
    }
  } done{self, reply};

  const std::size_t limit = self->options_.max_package_bytes;
  auto package = std::make_shared<std::string>();
  auto send = [progress](const core::JsonValue& m) {
    if (progress) (void)progress->send(m);
  };
  core::HttpHeadHandler on_head =
      [send, limit](const core::HttpResponseHead& head) -> std::expected<void, core::NetError> {
    if (head.status < 200 || head.status > 299)
      return std::unexpected(
          core::NetError{core::NetErrorKind::protocol,
                         "The update download answered with status " + std::to_string(head.status) + "."});
    auto length = content_length(head);
    if (length && *length > limit)
      return std::unexpected(
          core::NetError{core::NetErrorKind::too_large, "The update package is too large."});
    send(progress_event("Started",
                        one_field("contentLength", length ? core::JsonValue(*length) : core::JsonValue())));
    return {};
  };
  core::HttpChunkHandler on_chunk = [send, package,
                                     limit](std::string_view chunk) -> std::expected<void, core::NetError> {
    if (package->size() + chunk.size() > limit)
      return std::unexpected(
          core::NetError{core::NetErrorKind::too_large, "The update package is too large."});
    package->append(chunk);
    send(progress_event("Progress", one_field("chunkLength", core::JsonValue(chunk.size()))));
    return {};
  };
  core::HttpRequest request;
  request.url = release.url;
  auto exchange = self->client_->send_streamed(std::move(request), self->options_.download_timeout,
                                               std::move(on_chunk), std::move(on_head));
  auto downloaded = co_await std::move(exchange);
  if (!downloaded) {
    reply->reject_text(downloaded.error().message);
    co_return;
  }
  send(progress_event("Finished", std::nullopt));

  auto installing = core::run_blocking(self->runtime_.blocking(), [self, package, signature = release.signature,
                                                                   version = release.version] {
    return config::install_verified_update(*package, signature, self->options_.settings, *self->installer_,
                                           version, self->options_.current_version);
  });
  auto installed = co_await std::move(installing);
  if (!installed) {
    reply->reject_text("The update could not be installed: " + installed.error().message);
    co_return;
  }
  if (!*installed) {
    reply->reject_text(installed->error());
    co_return;
  }
  core::logger("quorval_desktop_lib::updater")->info("update {} installed", release.version);
  reply->resolve("null");
}

std::expected<void, std::string> ExecutableInstaller::install(std::string_view package,
                                                              std::string_view install_mode) {
  (void)install_mode;  // nothing to ask on Linux: the file is replaced in place
  auto fail = [](std::string why) -> std::expected<void, std::string> {
    return std::unexpected("The update could not be installed: " + why + ".");
  };
  std::error_code ec;
  auto target = std::filesystem::canonical(target_, ec);
  if (ec) return fail("the program file " + target_.string() + " was not found");
  // A fresh name beside it, synced, then renamed over it: a cut-short update leaves the old program
  // whole. The folder is where the user put the program (the path is already resolved, so a link
  // appearing at it now is refused, not followed).
  auto replaced = core::replace_file(
      target, package,
      core::ReplaceRule{.mode = 0755, .links = core::LinkRule::refuse, .folder = core::FolderRule::chosen_folder});
  if (!replaced) {
    using Stage = core::ReplaceFailure::Stage;
    const std::string why = " (" + errno_text(replaced.error().error) + ")";
    switch (replaced.error().stage) {
      case Stage::folder:
      case Stage::create:
        return fail("its folder is not writable" + why);
      case Stage::write:
        return fail("the new program could not be written" + why);
      case Stage::replace:
        break;
    }
    return fail("the program file could not be replaced" + why);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("The program's own file could not be found: " + ec.message() + ".");
  return path;
}

bool installed_by_package_manager(const std::filesystem::path& program) {
  if (!program.is_absolute()) return false;
  auto p = program.lexically_normal();
  auto part = p.begin();
  if (part == p.end() || *part != "/" || ++part == p.end() || *part != "usr" || ++part == p.end())
    return false;
  return *part != "local";
}

}  // namespace quorval::shell
