#pragma once

// Shared pieces of the worker suite: a temporary folder, a recording host and a valid registration.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "worker/worker.h"

namespace quorval::worker::test {

using TempDir = quorval::testing::TempDir;

// Records every host call in order.
class RecordingHost : public WorkerHost {
 public:
  void publish_status(const WorkerStatus& status) override {
    std::lock_guard lock(mutex);
    calls.push_back("publish");
    statuses.push_back(status);
  }
  void emit_worker_event(const WorkerEvent& event) override {
    std::lock_guard lock(mutex);
    calls.push_back("event");
    events.push_back(event);
  }
  void notify(const Notice& notice) override {
    std::lock_guard lock(mutex);
    calls.push_back("notify");
    notices.push_back(notice);
  }
  boost::asio::awaitable<ProbeResult> probe_extension() override {
    std::lock_guard lock(mutex);
    calls.push_back("probe");
    co_return probe;
  }
  boost::asio::awaitable<void> run_browser_task(std::shared_ptr<Worker>, AttachExtension) override {
    co_return;
  }
  boost::asio::awaitable<std::expected<core::JsonValue, TaskError>> run_device_task(
      DeviceTask, std::shared_ptr<TaskContext>) override {
    co_return core::JsonValue{};
  }
  boost::asio::awaitable<void> stop_browser_work() override {
    {
      std::lock_guard lock(mutex);
      calls.push_back("stop_browser");
    }
    co_return;
  }
  void set_keep_awake(bool on) override {
    std::lock_guard lock(mutex);
    calls.push_back(on ? "keep_awake:on" : "keep_awake:off");
    keep_awake.push_back(on);
  }
  std::expected<void, std::string> launch_at_login(bool) override { return {}; }
  std::shared_ptr<DeviceLedger> open_ledger() override {
    std::lock_guard lock(mutex);
    calls.push_back("open_ledger");
    return ledger;
  }
  std::size_t count(const std::string& call) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<WorkerStatus> statuses;
  std::vector<WorkerEvent> events;
  std::vector<Notice> notices;
  std::vector<bool> keep_awake;
  ProbeResult probe;                    // what probe_extension answers
  std::shared_ptr<DeviceLedger> ledger;  // what open_ledger answers
};

inline const std::string kToken = "qvd1_AB_" + std::string(43, 'x');

inline DeviceCredential test_credential(std::string device_id = "dev-1") {
  auto c = check_device_registration("https://quorval.ai/api/v1", device_id, kToken, "user-1", false);
  return std::move(*c);
}

}  // namespace quorval::worker::test
