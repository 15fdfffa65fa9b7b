#include "worker/dispatch/task_dispatch.h"

namespace quorval::worker::dispatch {

boost::asio::awaitable<std::expected<core::JsonValue, TaskError>> run_device_task(
    std::string kind, core::JsonValue payload, std::shared_ptr<TaskContext> context) {
  (void)kind;
  (void)payload;
  (void)context;
  co_return std::unexpected(
      TaskError{"unsupported_kind", "This version of Quorval cannot run this kind of task."});
}

}  // namespace quorval::worker::dispatch
