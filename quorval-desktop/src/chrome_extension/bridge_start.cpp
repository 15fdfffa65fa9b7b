#include "chrome_extension/bridge_start.h"

#include <system_error>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <quorval/bridge_files.hpp>

#include "core/random.h"

namespace quorval::chrome_extension {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kTokenLength = bridge_files::kTokenLength;

// "127.0.0.1:0": a port the system chooses.
std::optional<tcp::acceptor> open_listener(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  tcp::acceptor acceptor(ex);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

}  // namespace

BridgeContext bridge_context(const shell::AppHandle& app) {
  BridgeContext context;
  context.platform = std::make_shared<LinuxNativeHostPlatform>();
  context.runtime.executor = app->runtime().executor();
  context.runtime.clock = app->runtime().shared_clock();
  context.runtime.blocking = &app->runtime().blocking();
  std::weak_ptr<shell::App> weak = app;
  context.runtime.emit = [weak](std::string_view event, const core::JsonValue& payload) {
    if (auto a = weak.lock()) (void)a->emit(event, payload);
  };
  core::Runtime* runtime = &app->runtime();  // outlives every task it runs
  context.spawn = [runtime](asio::awaitable<void> task) { return runtime->spawn(std::move(task)); };
  return context;
}

asio::awaitable<std::expected<void, std::string>> start_chrome_bridge(shell::AppHandle app,
                                                                      ChromeExtensionState& state,
                                                                      std::string extension_id) {
  auto starting = start_chrome_bridge(state, bridge_context(app), std::move(extension_id));
  co_return co_await std::move(starting);
}

asio::awaitable<std::expected<void, std::string>> start_chrome_bridge(ChromeExtensionState& state,
                                                                      BridgeContext context,
                                                                      std::string extension_id) {
  using Result = std::expected<void, std::string>;
  auto fail = [](std::string sentence) { return Result(std::unexpect, std::move(sentence)); };
  ExtensionBridgeState& bridge = *state.bridge;

  // 1-2: the running bridge already serves this id.
  auto accept_slot = co_await state.accept_task.lock();
  if (accept_slot->valid() && !accept_slot->is_finished()) {
    auto id = co_await bridge.bridge_extension_id.lock();
    if (*id && **id == extension_id) co_return Result{};
  }

  // 3-8.
  auto host = find_native_host_exe(*context.platform);
  if (!host) co_return fail(host.error());
  auto folder = bridge_directory(context.platform->environment());
  if (!folder) co_return fail(folder.error());
  const auto manifest_path = *folder / std::string(kNativeHostManifestFileName);
  const core::JsonValue manifest = native_host_manifest(*host, extension_id);
  auto listener = open_listener(context.runtime.executor);
  if (!listener) co_return fail("Cannot start local Chrome bridge");
  const std::string token = core::random_alphanumeric(kTokenLength);

  // 9-10: these block this task's thread for their (short) duration.
  if (auto written = write_bridge_file(manifest_path, manifest); !written) co_return fail(written.error());
  auto registered = native_host_registration_error(context.platform->register_native_host(manifest));
  if (!registered) co_return fail(registered.error());
  if (*registered != 0) co_return fail("Chrome native-host registration failed");

  // 11-15: the previous bridge ends; from here a hello that passed its check waits for the new one.
  auto setup = co_await bridge.setup_lock.lock();
  core::TaskHandle<void> previous = std::exchange(*accept_slot, core::TaskHandle<void>{});
  previous.abort();
  {
    auto stop = co_await bridge.connection_stop.lock();
    stop->reset();
  }
  {
    auto sender = co_await bridge.connection_sender.lock();
    sender->reset();
  }
  {
    auto store = co_await bridge.activity_store.lock();
    store->clear();
  }
  {
    auto current = co_await bridge.bridge_token.lock();
    *current = token;
  }
  bridge.accepting.store(true);

  // 16: the connection file, with the port the system chose.
  boost::system::error_code ec;
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) co_return fail("Bridge address unavailable");
  const std::string address = "127.0.0.1:" + std::to_string(local.port());
  if (auto written = write_bridge_file(*folder / std::string(kConnectionFileName),
                                       bridge_connection_file(address, extension_id, token));
      !written)
    co_return fail(written.error());
  bridge.connection_file_written.store(true);

  // 17-19.
  {
    auto id = co_await bridge.bridge_extension_id.lock();
    *id = extension_id;
  }
  auto loop =
      accept_bridge_connections(std::move(*listener), state.bridge, token, extension_id, context.runtime);
  *accept_slot =
      context.spawn ? context.spawn(std::move(loop)) : core::spawn(context.runtime.executor, std::move(loop));
  co_return Result{};
}

asio::awaitable<void> tear_down_chrome_bridge(ChromeExtensionState& state, NativeHostPlatform& platform) {
  ExtensionBridgeState& bridge = *state.bridge;
  bridge.accepting.store(false);
  {
    auto slot = co_await state.accept_task.lock();
    core::TaskHandle<void> loop = std::exchange(*slot, core::TaskHandle<void>{});
    loop.abort();
  }
  auto setup = co_await bridge.setup_lock.lock();
  {
    auto token = co_await bridge.bridge_token.lock();
    token->reset();
  }
  {
    // Dropping the stop signal's sending end fires it.
    auto stop = co_await bridge.connection_stop.lock();
    stop->reset();
  }
  {
    auto sender = co_await bridge.connection_sender.lock();
    sender->reset();
  }
  {
    auto id = co_await bridge.bridge_extension_id.lock();
    id->reset();
  }
  {
    auto store = co_await bridge.activity_store.lock();
    store->clear();
  }
  remove_connection_file(platform.environment());
}

asio::awaitable<bool> is_bridge_configured(ChromeExtensionState& state) {
  auto slot = co_await state.accept_task.lock();
  co_return slot->valid() && !slot->is_finished();
}

asio::awaitable<bool> is_bridge_connected(ExtensionBridgeState& state) {
  auto slot = co_await state.connection_sender.lock();
  co_return *slot && (*slot)->is_open();
}

bool supports_reviewed_profile(const core::JsonValue& capabilities,
                               const std::optional<std::string>& task_profile) {
  if (!capabilities.is_array()) return false;
  const std::string_view required =
      task_profile && *task_profile == "reviewed_documents" ? "reviewed_documents" : "reviewed_native_forms";
  bool has_required = false;
  bool has_frames = false;
  for (const auto& item : capabilities.as_array()) {
    if (!item.is_string()) continue;
    has_required = has_required || item.as_string() == required;
    has_frames = has_frames || item.as_string() == "authorized_frames";
  }
  return has_required && has_frames;
}

std::expected<RelayConnectionGuard, BrowserSessionError> connection_in_progress_error(
    std::optional<RelayConnectionGuard> guard) {
  if (guard) return std::move(*guard);
  return std::unexpected(BrowserSessionError{"Chrome connection is already in progress", 1});
}

}  // namespace quorval::chrome_extension
