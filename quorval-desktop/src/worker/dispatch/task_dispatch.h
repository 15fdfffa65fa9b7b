#pragma once

// The entry of every desktop device task: the executor chosen by the task's kind.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json_value.h"
#include "worker/task_context.h"
#include "worker/worker_host.h"

namespace quorval::worker::dispatch {

// Runs the executor for `kind` with its payload; may be dropped at any await point.
boost::asio::awaitable<std::expected<core::JsonValue, TaskError>> run_device_task(
    std::string kind, core::JsonValue payload, std::shared_ptr<TaskContext> context);

}  // namespace quorval::worker::dispatch
