#pragma once

// Setting up the device worker at start-up, and the exit hook that keeps the program alive while
// device work runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "shell/app.h"
#include "worker/credential_lifecycle.h"
#include "worker/device_credential.h"
#include "worker/worker_state.h"

namespace quorval::chrome_extension {
class ChromeExtensionState;
}

namespace quorval::worker {
class Worker;
class WorkerHost;
class DeviceLedger;
}  // namespace quorval::worker

namespace quorval {

inline constexpr std::string_view kSettingsFileName = "device-worker.json";
inline constexpr std::chrono::milliseconds kExitDrainLimit{30000};

// Builds the device worker, fills WorkerState, hooks the extension's stop to it, applies the saved
// launch-at-login preference (only when the settings file existed) and spawns the start-up task.
// Never fails towards its caller: a failure is logged and WorkerState stays empty.
void setup_worker(const shell::AppHandle& app);

// Makes the extension's "stop_all" an emergency stop of `worker` (source "chrome"), in the hook slot
// the bridge calls; the hook holds the worker weakly.
void join_extension_stop(chrome_extension::ChromeExtensionState& bridge, worker::Worker& worker);

// True when one of the arguments equals "--background" exactly.
bool is_background_launch(std::span<const std::string> args);

// The exit hook, on the main thread for every exit request.
void on_exit_requested(const shell::AppHandle& app, shell::ExitRequest& request,
                       std::optional<std::int32_t> code);

// Drains the worker for at most kExitDrainLimit, approves the exit and requests it again with `code`
// (0 when none).
boost::asio::awaitable<void> drain_then_exit(shell::AppHandle app,
                                             std::shared_ptr<worker::WorkerControl> worker,
                                             std::optional<std::int32_t> code);

// The program's worker on `host`, not started: its settings file in `data_dir`, its link, scheduler
// and capability loop on the application's runtime. Null (logged) when its HTTP client cannot be made.
std::shared_ptr<worker::Worker> build_worker(const shell::AppHandle& app,
                                             std::shared_ptr<worker::WorkerHost> host,
                                             const std::filesystem::path& data_dir,
                                             std::shared_ptr<worker::CredentialStore> credentials);

// What the start-up read found: the stored credential (none when there is none or it cannot be read)
// and, only with a credential, the ledger the host opens (null when it could not be opened). `error`
// is the sentence saying why the credential could not be read (also logged).
struct LoadedCredential {
  std::optional<worker::DeviceCredential> credential;
  std::shared_ptr<worker::DeviceLedger> ledger;
  std::optional<std::string> error;
  // A sign-out's removal was retried: whether the store has now let the credential go.
  std::optional<bool> removal_retried;
  // The keyring is locked (the credential or the ledger's key cannot be read now): device work waits
  // and the read is tried again, rather than starting without the ledger or making a new key.
  bool keyring_wait = false;
};

// The waits between two start-up reads while the keyring is locked or silent.
using worker::kKeyringRetryFirst;
using worker::kKeyringRetryLongest;

// Blocking. With `removal_pending` the credential a sign-out could not delete is deleted first and
// nothing is read: the computer stays signed out.
LoadedCredential load_credential_blocking(worker::CredentialStore& credentials, worker::WorkerHost& host,
                                          bool removal_pending = false);

// Reads the credential on the blocking pool and, when there is one, starts the worker with it.
boost::asio::awaitable<void> worker_startup(std::shared_ptr<worker::CredentialStore> credentials,
                                            std::shared_ptr<worker::Worker> worker);

}  // namespace quorval
