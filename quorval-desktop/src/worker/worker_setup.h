#pragma once

// Setting up the device worker at start-up, and the exit hook that keeps the program alive while
// device work runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/app.h"
#include "worker/worker_state.h"

namespace quorval::worker {

inline constexpr std::string_view kSettingsFileName = "device-worker.json";
inline constexpr std::chrono::milliseconds kExitDrainLimit{30000};

// Builds the device worker and fills WorkerState; never fails towards its caller.
void setup_worker(const shell::AppHandle& app);

// True when one of the arguments equals "--background" exactly.
bool is_background_launch(std::span<const std::string> args);

// The exit hook, on the main thread for every exit request.
void on_exit_requested(const shell::AppHandle& app, shell::ExitRequest& request,
                       std::optional<std::int32_t> code);

// Drains the worker for at most kExitDrainLimit, approves the exit and requests it again with `code`
// (0 when none).
boost::asio::awaitable<void> drain_then_exit(shell::AppHandle app, std::shared_ptr<Worker> worker,
                                             std::optional<std::int32_t> code);

// Builds the worker from its settings file; null while device work is not part of the program.
std::shared_ptr<Worker> build_worker(const shell::AppHandle& app, const std::filesystem::path& settings_file,
                                     bool settings_existed);

}  // namespace quorval::worker
