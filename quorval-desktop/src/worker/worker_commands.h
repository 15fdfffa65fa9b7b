#pragma once

// Bodies of the worker commands. Each answers kWorkerStarting while WorkerState is empty.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/command_result.h"
#include "shell/app.h"
#include "worker/command_records.h"
#include "worker/worker_state.h"

namespace quorval::worker {

template <class T>
using Task = boost::asio::awaitable<T>;

Task<core::CommandResult> worker_status(WorkerState& state);
Task<core::CommandResult> worker_pause(WorkerState& state);
Task<core::CommandResult> worker_resume(WorkerState& state);
Task<core::CommandResult> worker_drain(WorkerState& state, std::uint64_t timeout_ms);
Task<core::CommandResult> worker_emergency_stop(WorkerState& state);
Task<core::CommandResult> worker_set_preferences(WorkerState& state, PreferencesPatch preferences);
Task<core::CommandResult> worker_grant_folder(shell::AppHandle app, WorkerState& state);
Task<core::CommandResult> worker_revoke_folder(WorkerState& state, std::string grant_id);
Task<core::CommandResult> worker_set_credential(WorkerState& state, std::string base_url,
                                                std::string device_id, std::string device_token,
                                                std::string user_id);
Task<core::CommandResult> worker_sign_out(WorkerState& state);
Task<core::CommandResult> worker_operator_update(WorkerState& state, std::string task_id,
                                                 std::string decision);

}  // namespace quorval::worker
