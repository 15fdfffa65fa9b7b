#pragma once

// The device worker's only way into the rest of the program. The program's host publishes the
// status to the interface and the tray, emits events, shows notifications, probes the extension,
// runs browser and desktop tasks, stops browser work, switches keep-awake and launch at login, and
// opens the ledger.
//
// The worker never calls the host while it holds its own lock. Status publication and keep-awake
// are called by one publisher at a time (the worker's publication lock), so a host must not call back
// into publish_status_if_changed from those two operations.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json_value.h"
#include "worker/device_records.h"
#include "worker/server_frame.h"
#include "worker/worker_status.h"

namespace quorval::worker {

class Worker;
class DeviceLedger;
struct TaskContext;

// An OS notification.
struct Notice {
  std::string title;
  std::string body;
  std::optional<std::string> route;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The failure of a device task: a snake_case code and one sentence for the user.
struct TaskError {
  std::string code;
  std::string message;
  friend bool operator==(const TaskError&, const TaskError&) = default;
};

class WorkerHost {
 public:
  virtual ~WorkerHost() = default;

  virtual void publish_status(const WorkerStatus& status) = 0;
  virtual void emit_worker_event(const WorkerEvent& event) = 0;
  virtual void notify(const Notice& notice) = 0;
  virtual boost::asio::awaitable<ProbeResult> probe_extension() = 0;
  // Runs one browser session relayed to the extension, from its attach request.
  virtual boost::asio::awaitable<void> run_browser_task(std::shared_ptr<Worker> worker,
                                                        AttachExtension request) = 0;
  // Runs one desktop task with the context its scheduler made; its result or its failure.
  virtual boost::asio::awaitable<std::expected<core::JsonValue, TaskError>> run_device_task(
      DeviceTask task, std::shared_ptr<TaskContext> context) = 0;
  // The emergency stop: the browser session that holds the extension, then the operator.
  virtual boost::asio::awaitable<void> stop_browser_work() = 0;
  // Blocks briefly: on returns once the system is held awake (or that failed and was logged), off
  // once the hold was released.
  virtual void set_keep_awake(bool on) = 0;
  virtual std::expected<void, std::string> launch_at_login(bool enabled) = 0;
  // Null when the ledger could not be opened (the host logged why).
  virtual std::shared_ptr<DeviceLedger> open_ledger() = 0;
  // The same with the reason for a failure, so that a ledger whose key cannot be had now is waited for
  // instead of done without.
  virtual std::expected<std::shared_ptr<DeviceLedger>, LedgerOpenError> open_ledger_checked() {
    return open_ledger();
  }
};

}  // namespace quorval::worker
