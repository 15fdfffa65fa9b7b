#pragma once

// The three executors behind run_device_task, and how they run blocking work.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "core/json_value.h"
#include "core/runtime.h"
#include "worker/dispatch/task_dispatch.h"

namespace quorval::worker::dispatch {

using ExecutorResult = std::expected<core::JsonValue, TaskError>;

inline constexpr std::chrono::seconds kConsentWait{300};

// How a consent question ended. `lease_ended`: the task was cancelled, stopped or lost its lease.
enum class ConsentOutcome { allow, deny, lease_ended, timed_out };

// Puts the question into the worker's consent waiters, tells the interface (and, with notifications
// on, the person), waits for the first of the answer, the lease signal and kConsentWait, then takes
// the question out again.
boost::asio::awaitable<ConsentOutcome> wait_for_consent(std::shared_ptr<Worker> worker,
                                                        std::shared_ptr<TaskContext> context, std::string app,
                                                        std::uint64_t estimate_s);

boost::asio::awaitable<ExecutorResult> run_document_task(core::JsonValue payload,
                                                         std::shared_ptr<TaskContext> context,
                                                         DispatchServices services);
boost::asio::awaitable<ExecutorResult> run_screen_task(core::JsonValue payload, DispatchServices services);
boost::asio::awaitable<ExecutorResult> run_operator_task(core::JsonValue payload,
                                                         std::shared_ptr<TaskContext> context);

// `job` on the pool, awaited without holding a runtime thread; without a pool, on this thread.
template <class F>
auto run_job(core::BlockingPool* pool, F job)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, core::TaskError>> {
  if (!pool) co_return job();
  auto handle = pool->spawn(std::move(job));
  co_return co_await handle.join();
}

}  // namespace quorval::worker::dispatch
