#include "desktop_worker_host.h"

#include "app/tray.h"
#include "chrome_extension/browser_tasks.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/relay_pump.h"
#include "core/json_reader.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "operator/journal_recovery_state.h"
#include "operator/lifecycle.h"
#include "operator/platform/helper.h"
#include "worker/browser_attach.h"
#include "worker/device_ledger.h"
#include "worker/device_notifications.h"
#include "worker/dispatch/task_dispatch.h"
#include "worker/worker.h"

namespace quorval {
// The joining code speaks the worker's own types throughout.
using namespace worker;
namespace asio = boost::asio;

namespace {

// The events travel as JSON values; their writers give the text in declared order.
std::optional<core::JsonValue> as_json(const std::expected<std::string, std::string>& text) {
  if (!text) return std::nullopt;
  auto value = core::parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::shared_ptr<core::Clock> clock_of(const shell::AppHandle& app, std::shared_ptr<core::Clock> given) {
  if (given) return given;
  if (app) return app->runtime().shared_clock();
  return std::make_shared<core::SystemClock>();
}

namespace ce = chrome_extension;

asio::awaitable<std::expected<BrowserSessionHandle, BrowserTaskError>> connect_browser(
    std::weak_ptr<shell::App> weak, BrowserTask task) {
  using Result = std::expected<BrowserSessionHandle, BrowserTaskError>;
  auto app = weak.lock();
  if (!app)
    co_return Result(std::unexpect,
                     BrowserTaskError{"The program is shutting down.", BrowserErrorKind::failed});
  auto runtime = ce::relay_runtime(app);
  app.reset();
  ce::RelayConnectRequest request;
  request.session_id = std::move(task.session_id);
  request.relay_url = std::move(task.relay_url);
  request.ticket = std::move(task.ticket);
  request.origins = std::move(task.origins);
  request.task_profile = std::move(task.task_profile);
  if (task.owner) request.owner = ce::Owner{task.owner->bot_id, task.owner->bot_name};
  request.allow_navigation = task.allow_navigation;
  request.background = task.background;
  auto dispatching = ce::dispatch_browser_task(std::move(runtime), std::move(request));
  auto relay = co_await std::move(dispatching);
  if (!relay) {
    co_return Result(std::unexpect, BrowserTaskError{std::move(relay.error().message),
                                                     static_cast<BrowserErrorKind>(relay.error().kind)});
  }
  co_return BrowserSessionHandle{relay->run_state, relay->end_reason, relay->in_flight_write};
}

std::string end_reason_word(std::uint8_t value) {
  auto reason = ce::relay_end_reason_of(value).value_or(ce::RelayEndReason::aborted);
  return std::string(ce::relay_end_reason_word(reason));
}

}  // namespace

DesktopWorkerHost::DesktopWorkerHost(const shell::AppHandle& app, std::filesystem::path data_dir,
                                     DesktopHostParts parts)
    : app_(app),
      data_dir_(std::move(data_dir)),
      clock_(clock_of(app, std::move(parts.clock))),
      helper_capabilities_(parts.helper_capabilities
                               ? std::move(parts.helper_capabilities)
                               : [] { return operator_::platform::NativeHelper().helper_capabilities(); }),
      keystore_(parts.keystore ? std::move(parts.keystore) : core::make_secret_service_store()),
      keep_awake_(parts.inhibitor ? std::move(parts.inhibitor) : make_logind_inhibitor()) {}

void DesktopWorkerHost::publish_status(const WorkerStatus& status) {
  auto app = app_.lock();
  if (!app) return;
  // A failed emit still leaves the tray up to date.
  if (auto payload = as_json(status_json(status))) (void)app->emit(kStatusEvent, *payload);
  // Signed out is shown as "unknown", not as the signed-out state.
  std::uint8_t state = status.device_id ? static_cast<std::uint8_t>(status.state) : kTrayStateUnknown;
  app::tray::update_tray_status(app, static_cast<std::uint32_t>(status.running.size()), state);
}

void DesktopWorkerHost::emit_worker_event(const WorkerEvent& event) {
  auto app = app_.lock();
  if (!app) return;
  if (auto payload = as_json(event_json(event))) (void)app->emit(kWorkerEvent, *payload);
}

void DesktopWorkerHost::notify(const Notice& notice) {
  auto app = app_.lock();
  if (!app) return;
  show_device_notification(app, notice);
}

asio::awaitable<HelperFlags> DesktopWorkerHost::helper_flags() {
  auto cache = co_await helper_cache_.lock();
  auto now = clock_->now();
  if (*cache &&
      std::chrono::duration_cast<std::chrono::seconds>(now - (*cache)->read_at) < kHelperCacheLifetime) {
    co_return (*cache)->flags;
  }
  HelperFlags flags;  // a failed request keeps all three off for the cache's lifetime
  if (auto app = app_.lock()) {
    auto ask = helper_capabilities_;
    auto job = core::run_blocking(app->runtime().blocking(), [ask] { return ask(); });
    app.reset();
    auto done = co_await std::move(job);
    if (done && *done) flags = read_helper_capabilities(**done);
  }
  *cache = HelperReading{clock_->now(), flags};
  co_return flags;
}

asio::awaitable<ProbeResult> DesktopWorkerHost::probe_extension() {
  ProbeResult probe;
  std::shared_ptr<ce::ChromeExtensionState> extension;
  if (auto app = app_.lock()) extension = app->try_state<ce::ChromeExtensionState>();
  if (extension) {
    auto probing = ce::probe_extension_capability(*extension, *clock_);
    auto found = co_await std::move(probing);
    probe.extension_found = found.connected;
    probe.extension_connected = found.background_leases;
    probe.extension_recording = found.recording;
  }
  auto flags = co_await helper_flags();
  probe.helper_accessibility = flags.accessibility;
  probe.helper_screen_capture = flags.screen_capture;
  probe.helper_document_ocr = flags.document_ocr;
  if (auto app = app_.lock()) {
    if (auto journal = app->try_state<operator_::JournalRecoveryState>())
      probe.operator_ready = journal->ready();
  }
  co_return probe;
}

asio::awaitable<void> DesktopWorkerHost::run_browser_task(std::shared_ptr<Worker> worker,
                                                          AttachExtension request) {
  std::weak_ptr<shell::App> app = app_;
  BrowserConnect connect = [app](BrowserTask task) { return connect_browser(app, std::move(task)); };
  auto attaching =
      attach_extension_relay(std::move(worker), std::move(request), std::move(connect), end_reason_word);
  co_await std::move(attaching);
}

asio::awaitable<std::expected<core::JsonValue, TaskError>> DesktopWorkerHost::run_device_task(
    DeviceTask task, std::shared_ptr<TaskContext> context) {
  dispatch::DispatchServices services;
  services.helper = operator_::platform::NativeHelper();
  if (auto app = app_.lock()) {
    services.blocking = &app->runtime().blocking();
    services.operator_state = app->try_state<operator_::OperatorState>();
  }
  auto run = dispatch::run_device_task(std::move(task.kind), std::move(task.payload), std::move(context),
                                       std::move(services));
  co_return co_await std::move(run);
}

asio::awaitable<void> DesktopWorkerHost::stop_browser_work() {
  std::shared_ptr<ce::ChromeExtensionState> extension;
  if (auto app = app_.lock()) extension = app->try_state<ce::ChromeExtensionState>();
  // The stop switch stopped the operator's input before this was called; here the relay (5 s at most),
  // then the operator's job is marked stopped in every case.
  if (extension) {
    auto stopping = ce::stop_extension_relay(*extension, *clock_);
    co_await std::move(stopping);
  }
  if (auto app = app_.lock()) {
    if (auto op = app->try_state<operator_::OperatorState>()) operator_::emergency_stop_operator(*op);
  }
}

void DesktopWorkerHost::set_keep_awake(bool on) {
  keep_awake_.set_keep_awake(on);
}

std::expected<void, std::string> DesktopWorkerHost::launch_at_login(bool enabled) {
  auto app = app_.lock();
  if (!app) return std::unexpected(std::string("the program is shutting down"));
  auto& autostart = app->autostart();
  auto current = autostart.is_enabled();
  if (!current) return std::unexpected(current.error());
  if (*current == enabled) return {};
  return enabled ? autostart.enable() : autostart.disable();
}

std::shared_ptr<DeviceLedger> DesktopWorkerHost::open_ledger() {
  return open_device_ledger(data_dir_, *keystore_);
}

std::expected<std::shared_ptr<DeviceLedger>, LedgerOpenError> DesktopWorkerHost::open_ledger_checked() {
  return open_device_ledger_checked(data_dir_, *keystore_);
}

}  // namespace quorval
