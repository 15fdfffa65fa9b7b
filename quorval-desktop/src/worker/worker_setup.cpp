#include "worker/worker_setup.h"

#include <algorithm>
#include <system_error>

#include <exception>

#include "core/logging.h"

namespace quorval::worker {
namespace {
auto log() {
  return core::logger("quorval_desktop_lib::worker");
}
}  // namespace

void setup_worker(const shell::AppHandle& app) {
  const auto& data_dir = app->paths().data_dir;
  if (data_dir.empty()) {
    log()->error("device worker unavailable: {}", "the application's data folder is not known");
    return;
  }
  auto settings = data_dir / std::string(kSettingsFileName);
  std::error_code ec;
  bool existed = std::filesystem::exists(settings, ec);
  auto worker = build_worker(app, settings, existed);
  if (!worker) return;
  auto state = app->try_state<WorkerState>();
  if (!state || !state->cell.set(worker)) return;
  // Next, once the worker is built here: its wake-up callback in ChromeExtensionState, the stored
  // launch-at-login preference (when the settings file existed) and its start-up task.
}

std::shared_ptr<Worker> build_worker(const shell::AppHandle&, const std::filesystem::path&, bool) {
  // The device worker is not part of this build yet; WorkerState stays empty.
  return nullptr;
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

boost::asio::awaitable<void> drain_then_exit(shell::AppHandle app, std::shared_ptr<Worker> worker,
                                             std::optional<std::int32_t> code) {
  log()->info("exit held back while device work drains");
  try {
    co_await worker->drain(kExitDrainLimit);
  } catch (const std::exception& e) {
    // Whatever the drain's outcome, the program ends.
    log()->warn("device work drain failed: {}", e.what());
  }
  if (auto state = app->try_state<WorkerState>()) state->exit_approved.store(true);
  app->request_exit(code.value_or(0));
}

}  // namespace quorval::worker
