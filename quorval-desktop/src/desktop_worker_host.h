#pragma once

// The program's WorkerHost: the device worker's road to the web interface and the tray, OS
// notifications, the native helper's capabilities, the desktop task executors, the operator's
// emergency stop, keep-awake, launch at login and the device ledger.
//
// Ownership: built once by the worker set-up and shared by the worker for the life of the process.
// It holds the application only weakly (the application holds the worker through WorkerState), so
// every call on a program that is going away does nothing.
// - Fixed after construction: the application reference, the data folder and the injected parts.
// - `helper_cache_`: an asynchronous lock held across the helper request, so concurrent probes share
//   one request; it guards the last helper answer and when it was read.
// - `keep_awake_`: its own lock (KeepAwakeSlot).
// Usable from any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/credential_store.h"
#include "core/json_value.h"
#include "core/sync.h"
#include "shell/app.h"
#include "worker/capabilities.h"
#include "worker/keep_awake.h"
#include "worker/worker_host.h"

namespace quorval {

inline constexpr char kStatusEvent[] = "worker://status";
inline constexpr char kWorkerEvent[] = "worker://event";
// The helper's flags are asked for again once they are this old.
inline constexpr std::chrono::seconds kHelperCacheLifetime{60};
// The tray's connection state when no device is signed in.
inline constexpr std::uint8_t kTrayStateUnknown = 255;

struct DesktopHostParts {
  std::shared_ptr<core::Clock> clock;  // the runtime's clock when empty
  // The native helper's "capabilities" request; blocks. The bundled helper when empty.
  std::function<std::expected<core::JsonValue, std::string>()> helper_capabilities;
  // Holds the key that seals the ledger (and the operator journal). The Secret Service when empty.
  std::shared_ptr<core::CredentialStore> keystore;
  std::shared_ptr<worker::SleepInhibitor> inhibitor;  // logind when empty
};

class DesktopWorkerHost final : public worker::WorkerHost {
 public:
  DesktopWorkerHost(const shell::AppHandle& app, std::filesystem::path data_dir, DesktopHostParts parts = {});

  void publish_status(const worker::WorkerStatus& status) override;
  void emit_worker_event(const worker::WorkerEvent& event) override;
  void notify(const worker::Notice& notice) override;
  boost::asio::awaitable<worker::ProbeResult> probe_extension() override;
  boost::asio::awaitable<void> run_browser_task(std::shared_ptr<worker::Worker> worker,
                                                worker::AttachExtension request) override;
  boost::asio::awaitable<std::expected<core::JsonValue, worker::TaskError>> run_device_task(
      worker::DeviceTask task, std::shared_ptr<worker::TaskContext> context) override;
  boost::asio::awaitable<void> stop_browser_work() override;
  void set_keep_awake(bool on) override;
  std::expected<void, std::string> launch_at_login(bool enabled) override;
  std::shared_ptr<worker::DeviceLedger> open_ledger() override;
  std::expected<std::shared_ptr<worker::DeviceLedger>, worker::LedgerOpenError> open_ledger_checked() override;

 private:
  struct HelperReading {
    core::MonoTime read_at;
    worker::HelperFlags flags;
  };
  boost::asio::awaitable<worker::HelperFlags> helper_flags();

  const std::weak_ptr<shell::App> app_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<core::Clock> clock_;
  const std::function<std::expected<core::JsonValue, std::string>()> helper_capabilities_;
  const std::shared_ptr<core::CredentialStore> keystore_;
  core::AsyncMutex<std::optional<HelperReading>> helper_cache_;
  worker::KeepAwakeSlot keep_awake_;
};

}  // namespace quorval
