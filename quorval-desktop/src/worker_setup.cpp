#include "worker_setup.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "chrome_extension/chrome_extension_state.h"
#include "config/app_context.h"
#include "core/credential_store.h"
#include "core/logging.h"
#include "core/tls.h"
#include "core/url.h"
#include "desktop_worker_host.h"
#include "worker/capabilities.h"
#include "worker/gateway.h"
#include "worker/link_net.h"
#include "worker/scheduler.h"
#include "worker/worker.h"

namespace quorval {
// The joining code speaks the worker's own types throughout.
using namespace worker;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
auto worker_log() {
  return core::logger(kWorkerLogTarget);
}

// The three long-lived loops of the program's worker.
class DesktopWorkerLoops final : public WorkerLoops {
 public:
  explicit DesktopWorkerLoops(std::shared_ptr<GatewayConnector> connector)
      : connector_(std::move(connector)) {}
  asio::awaitable<void> link(std::shared_ptr<Worker> worker) override {
    auto op = run_gateway(*worker, *connector_);
    co_await std::move(op);
  }
  asio::awaitable<void> scheduler(std::shared_ptr<Worker> worker) override {
    auto op = claim_and_dispatch(std::move(worker));
    co_await std::move(op);
  }
  asio::awaitable<void> capabilities(std::shared_ptr<Worker> worker) override {
    auto op = refresh_capabilities_loop(std::move(worker));
    co_await std::move(op);
  }

 private:
  const std::shared_ptr<GatewayConnector> connector_;
};

}  // namespace

std::shared_ptr<Worker> build_worker(const shell::AppHandle& app, std::shared_ptr<WorkerHost> host,
                                     const std::filesystem::path& data_dir,
                                     std::shared_ptr<CredentialStore> credentials) {
  auto& runtime = app->runtime();
  auto clock = runtime.shared_clock();
  // Without the system's trust store the service cannot be verified; a client that verifies against
  // nothing still refuses every server instead of trusting any.
  // Plain http to loopback only when the program was pointed at a service on this computer.
  const auto& context = app->config().context;
  const bool local = context && context->settings.service_is_loopback;
  auto http = make_device_http_client(runtime.executor(), *clock, local);
  if (!http) http = make_device_http_client(runtime.executor(), *clock, local, core::TlsOptions{false, {}});
  auto tls = core::make_tls_client_context(core::TlsOptions{});
  if (!tls) tls = core::make_tls_client_context(core::TlsOptions{false, {}});
  if (!http || !tls) {
    worker_log()->error("device worker unavailable: {}", !http ? http.error().message : tls.error().message);
    return nullptr;
  }
  WorkerConfig config;
  config.app_version = app->config().version;
  config.platform = "linux";
  config.settings_path = data_dir / std::string(kSettingsFileName);
  config.credential_store = std::move(credentials);
  config.local_development = local;
  config.http_client = std::move(*http);
  config.clock = clock;
  config.executor = runtime.executor();
  config.blocking = &runtime.blocking();
  // The program's stop switch, so every stop source reaches this worker through it.
  config.stop_switch = app->try_state<StopSwitch>();
  config.loops = std::make_shared<DesktopWorkerLoops>(
      std::make_shared<NetGatewayConnector>(runtime.executor(), std::move(*tls), local));
  return Worker::new_worker(std::move(host), std::move(config));
}

void setup_worker(const shell::AppHandle& app) {
  const auto& data_dir = app->paths().data_dir;
  if (data_dir.empty()) {
    worker_log()->error("device worker unavailable: {}", "the application's data folder is not known");
    return;
  }
  auto host = std::make_shared<DesktopWorkerHost>(app, data_dir);
  // The credential's address is checked as the worker checks it: a loopback service's credential is
  // read back when the program is pointed at one.
  const auto& context = app->config().context;
  const bool local = context && context->settings.service_is_loopback;
  // A credential registered at another service address (a stand-in's, or the built-in one's) is named
  // as such instead of leaving device work off without a word.
  std::optional<std::string> service_origin;
  if (context) {
    if (auto url = core::Url::parse(context->settings.service_base_url)) service_origin = url->origin();
  }
  auto credentials = std::make_shared<KeystoreCredentialStore>(core::make_secret_service_store(), local,
                                                               std::move(service_origin));
  std::error_code ec;
  // Any failure to look counts as a first start.
  bool existed = std::filesystem::exists(data_dir / std::string(kSettingsFileName), ec) && !ec;
  auto worker = build_worker(app, host, data_dir, credentials);
  if (!worker) return;
  auto state = app->try_state<WorkerState>();
  if (!state || !state->cell.set(worker)) return;
  if (auto bridge = app->try_state<chrome_extension::ChromeExtensionState>())
    join_extension_stop(*bridge, *worker);
  // On a first start launch at login stays as the system has it.
  if (existed) {
    bool autostart = worker->lock_worker()->settings.preferences.autostart;
    if (auto applied = host->launch_at_login(autostart); !applied) {
      worker_log()->warn("launch at login could not be applied: {}", applied.error());
    }
  }
  app->runtime().spawn(worker_startup(std::move(credentials), std::move(worker)));
}

void join_extension_stop(chrome_extension::ChromeExtensionState& bridge, Worker& worker) {
  chrome_extension::set_extension_stop_hook(*bridge.bridge, worker.extension_stop_hook());
}

namespace {
// The keyring is locked, its prompt is up, or it did not answer: worth asking again.
bool keyring_wait_text(std::string_view text) {
  return text == worker::kKeyringLocked || text.starts_with(worker::kNoKeyring);
}
}  // namespace

LoadedCredential load_credential_blocking(CredentialStore& credentials, WorkerHost& host,
                                          bool removal_pending) {
  if (removal_pending) {
    auto removed = credentials.delete_device_credential();
    if (!removed) worker_log()->warn("device credential could not be removed: {}", removed.error());
    LoadedCredential out{std::nullopt, nullptr, std::nullopt, removed.has_value()};
    // A keyring that is locked or gone now may let it go later: the removal is tried again.
    out.keyring_wait = !removed && keyring_wait_text(removed.error());
    return out;
  }
  auto read = credentials.read_device_credential();
  if (!read) {
    worker_log()->warn("device credential unavailable: {}", read.error());
    LoadedCredential out{std::nullopt, nullptr, read.error()};
    out.keyring_wait = keyring_wait_text(read.error());
    return out;
  }
  if (!*read) return {};
  auto ledger = host.open_ledger_checked();
  if (!ledger && ledger.error().wait) {
    LoadedCredential out{std::nullopt, nullptr, std::string(worker::kKeyringLocked)};
    out.keyring_wait = true;
    return out;
  }
  // A newer program's ledger may hold its tasks in flight: device work stays off with its sentence.
  if (!ledger && ledger.error().newer_file) return {std::nullopt, nullptr, std::move(ledger.error().message)};
  return {std::move(*read), ledger ? std::move(*ledger) : nullptr, std::nullopt};
}

asio::awaitable<void> worker_startup(std::shared_ptr<CredentialStore> credentials,
                                     std::shared_ptr<Worker> worker) {
  LoadedCredential loaded;
  // A change of the keyring (unlocked, its prompt answered, its daemon back) ends a wait at once.
  auto keyring_changed = std::make_shared<core::Notify>();
  auto watching = credentials->watch_keyring([keyring_changed] { keyring_changed->notify_one(); });
  for (core::Duration wait = kKeyringRetryFirst;; wait = std::min(wait * 2, kKeyringRetryLongest)) {
    // Read afresh for every try: a sign-out made while this waited is a removal here, never a read,
    // and a pending removal comes before anything reads the credential.
    const auto epoch = worker->credential_lifecycle().epoch();
    const bool removal_pending = credential_removal_pending(*worker);
    auto changed = keyring_changed->register_waiter();
    if (auto* pool = worker->config().blocking) {
      auto job = core::run_blocking(*pool, [credentials, worker, removal_pending] {
        return load_credential_blocking(*credentials, worker->host(), removal_pending);
      });
      auto done = co_await std::move(job);
      if (!done) {
        worker_log()->error("device worker startup was interrupted");
        co_return;
      }
      loaded = std::move(*done);
    } else {
      loaded = load_credential_blocking(*credentials, worker->host(), removal_pending);
    }
    // A sign-in or sign-out while the read was out decides what stands: this read's answer is stale.
    if (worker->credential_lifecycle().epoch() != epoch) {
      if (worker->lock_worker()->credential) co_return;
      continue;
    }
    if (!loaded.keyring_wait || !worker->config().clock) break;
    // Device work stays off, saying why, until the keyring answers; a credential set meanwhile
    // ends the wait (the worker then starts from that command).
    if (loaded.error) worker->set_link_state(loaded.error);
    auto slept = worker->config().clock->sleep_for(wait);
    co_await (std::move(slept) || changed.wait());
    if (worker->lock_worker()->credential) co_return;
  }
  if (loaded.removal_retried == true) {
    auto g = worker->lock_worker();
    g->settings.credential_removal_pending = false;
    (void)worker->save_worker_settings(*g);
  }
  // The status says why device work is off (no keyring, an unreadable credential).
  if (loaded.error) worker->set_link_state(std::move(loaded.error));
  // Without a credential nothing runs until one is set.
  if (!loaded.credential) co_return;
  Worker::start_worker(worker, std::move(loaded.credential), std::move(loaded.ledger));
}

bool is_background_launch(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == "--background"; });
}

void on_exit_requested(const shell::AppHandle& app, shell::ExitRequest& request,
                       std::optional<std::int32_t> code) {
  if (code == shell::kRestartExitCode) return;
  auto state = app->try_state<WorkerState>();
  if (!state) return;
  if (state->exit_approved.load()) return;
  auto worker = state->worker();
  if (!worker) return;
  if (worker->running_work_count() == 0) return;
  request.prevent();
  app->runtime().spawn(drain_then_exit(app, std::move(worker), code));
}

boost::asio::awaitable<void> drain_then_exit(shell::AppHandle app, std::shared_ptr<WorkerControl> worker,
                                             std::optional<std::int32_t> code) {
  worker_log()->info("exit held back while device work drains");
  try {
    co_await worker->drain(kExitDrainLimit);
  } catch (const std::exception& e) {
    // Whatever the drain's outcome, the program ends.
    worker_log()->warn("device work drain failed: {}", e.what());
  }
  if (auto state = app->try_state<WorkerState>()) state->exit_approved.store(true);
  app->request_exit(code.value_or(0));
}

}  // namespace quorval
