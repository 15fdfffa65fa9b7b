#pragma once

// The entry of every desktop device task: the executor chosen by the task's kind, each with its own
// payload record, one TaskError and a JSON value as its result.
//
// What the executors reach beyond the task's context is given as DispatchServices: the blocking
// pool, the native helper road, the desktop operator's state (whose one-native-operation guard the
// screen read takes) and where document reads make their private folders. The services are
// plain values and shared pointers, copied into every blocking job, so dropping the executor while
// a job runs leaves nothing dangling.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/json_value.h"
#include "core/runtime.h"
#include "operator/operator_state.h"
#include "operator/platform/helper.h"
#include "worker/task_context.h"
#include "worker/worker_host.h"

namespace quorval::worker::dispatch {

struct DispatchServices {
  core::BlockingPool* blocking = nullptr;  // none: blocking work runs on the calling thread (tests)
  operator_::platform::NativeHelper helper = operator_::platform::NativeHelper(nullptr);
  std::shared_ptr<operator_::OperatorState> operator_state;  // none: screen reads cannot run
  std::filesystem::path temp_root;                           // empty: the user's temporary folder
};

// The services a worker alone can give: its blocking pool and the helper beside the program; no
// operator state, so a screen read fails as a capture that stopped.
DispatchServices services_of(const Worker& worker);

// Runs the executor for `kind` with its payload; may be dropped at any await point.
boost::asio::awaitable<std::expected<core::JsonValue, TaskError>> run_device_task(
    std::string kind, core::JsonValue payload, std::shared_ptr<TaskContext> context,
    DispatchServices services);

// The same with services_of the context's worker.
boost::asio::awaitable<std::expected<core::JsonValue, TaskError>> run_device_task(
    std::string kind, core::JsonValue payload, std::shared_ptr<TaskContext> context);

// The text cut after its first `n` characters, never inside one, and whether anything was cut.
std::pair<std::string, bool> cut_at_char_boundary(std::string_view text, std::uint64_t n);

// A copy of the folder path of the grant `grant_id`; none when there is no such grant or the worker
// is gone.
std::optional<std::filesystem::path> find_grant_path(const std::weak_ptr<Worker>& worker,
                                                     std::string_view grant_id);

}  // namespace quorval::worker::dispatch
