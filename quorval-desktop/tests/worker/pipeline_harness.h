#pragma once

// The task pipeline's test bench: the real worker with its real HTTP client, ledger and scheduler, a
// host whose desktop runs the test can hold and end, and the stand-in device service on loopback
// answering claims, heartbeats and reports from a script. Time runs on a sped-up clock.
//
// Thread safety: the service answers on its own thread and the worker's tasks run on the runtime's
// threads while the test thread reads; everything recorded is guarded by its owner's mutex.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <sqlite3.h>

#include "core/clock.h"
#include "core/credential_store_memory.h"
#include "core/json_reader.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "support/device_service.h"
#include "worker/device_ledger.h"
#include "worker/link_net.h"
#include "worker/scheduler.h"
#include "worker/task_context.h"
#include "worker/worker.h"
#include "worker_fixtures.h"

namespace quorval::worker::test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDeadline = 10s;

// Blocks the test thread until `pred` holds; false at the deadline.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kDeadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Holds the ledger's file at its present size and fills what room is left, so the next row written
// meets SQLITE_FULL as on a full disk.
inline void fill_ledger_to_its_limit(DeviceLedger& ledger) {
  auto g = ledger.lock_ledger().value();
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(g->db, "PRAGMA page_count", -1, &count, nullptr);
  sqlite3_step(count);
  const std::string limit = "PRAGMA max_page_count = " + std::to_string(sqlite3_column_int(count, 0));
  sqlite3_finalize(count);
  ASSERT_EQ(sqlite3_exec(g->db, limit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  int filler = 0;
  for (int size : {2000, 200, 20, 1}) {
    for (;;) {
      const std::string sql = "INSERT INTO device_task_ledger VALUES ('fill-" + std::to_string(filler++) +
                              "', '" + std::string(size, 'x') + "', 0)";
      if (sqlite3_exec(g->db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) break;
    }
  }
}

inline LedgerKey ledger_key() {
  LedgerKey k;
  k.fill(42);
  return k;
}

// A host whose desktop runs end at once with an empty object, or, while `hold_runs` is on, only when
// the test ends them (or the supervisor abandons them).
class PipelineHost final : public WorkerHost {
 public:
  struct Run {
    DeviceTask task;
    std::shared_ptr<TaskContext> context;
    std::optional<TaskPhase> ledger_phase;  // the task's ledger row when the run began
    core::StatusValue gate;
    std::optional<std::expected<core::JsonValue, TaskError>> end;
    bool ended = false;  // the run returned or was dropped
  };

  void publish_status(const WorkerStatus& status) override {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
  }
  void emit_worker_event(const WorkerEvent& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  void notify(const Notice& notice) override {
    std::lock_guard lock(mutex);
    notices.push_back(notice);
  }
  boost::asio::awaitable<ProbeResult> probe_extension() override { co_return ProbeResult{}; }
  boost::asio::awaitable<void> run_browser_task(std::shared_ptr<Worker>, AttachExtension) override {
    co_return;
  }
  boost::asio::awaitable<void> stop_browser_work() override { co_return; }
  void set_keep_awake(bool) override {}
  std::expected<void, std::string> launch_at_login(bool) override { return {}; }
  std::shared_ptr<DeviceLedger> open_ledger() override { return nullptr; }

  boost::asio::awaitable<std::expected<core::JsonValue, TaskError>> run_device_task(
      DeviceTask task, std::shared_ptr<TaskContext> context) override {
    std::shared_ptr<Run> run = std::make_shared<Run>();
    run->task = task;
    run->context = context;
    if (ledger) {
      for (const auto& row : load_ledger(*ledger).value_or(std::vector<Sealed>{})) {
        if (row.task_id == task.id) run->ledger_phase = row.phase;
      }
    }
    bool hold = false;
    {
      std::lock_guard lock(mutex);
      runs.push_back(run);
      hold = hold_runs;
    }
    struct MarkEnded {
      PipelineHost* host;
      std::shared_ptr<Run> run;
      ~MarkEnded() {
        std::lock_guard lock(host->mutex);
        run->ended = true;
      }
    } mark{this, run};
    if (!hold) co_return core::JsonValue::object();
    auto opened = run->gate.wait_set();
    co_await std::move(opened);
    std::expected<core::JsonValue, TaskError> end;
    {
      std::lock_guard lock(mutex);
      end = std::move(*run->end);
    }
    co_return end;
  }

  // Ends the latest held run of `task_id` with `end`.
  void end_run(const std::string& task_id, std::expected<core::JsonValue, TaskError> end) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(mutex);
      for (auto& r : runs) {
        if (r->task.id == task_id) run = r;
      }
      ASSERT_TRUE(run) << task_id;
      run->end = std::move(end);
    }
    run->gate.store(0);
  }

  std::vector<std::shared_ptr<Run>> run_list() {
    std::lock_guard lock(mutex);
    return runs;
  }
  std::vector<WorkerEvent> event_list() {
    std::lock_guard lock(mutex);
    return events;
  }
  // The outcome word of the task_finished event of `task_id`, once there is one.
  std::optional<std::string> finished_outcome(const std::string& task_id) {
    std::lock_guard lock(mutex);
    for (const auto& e : events) {
      if (auto* f = std::get_if<event::TaskFinished>(&e); f && f->task_id == task_id) return f->outcome;
    }
    return std::nullopt;
  }

  std::mutex mutex;
  bool hold_runs = false;                // guarded by mutex
  std::shared_ptr<DeviceLedger> ledger;  // set before the worker starts
  std::vector<std::shared_ptr<Run>> runs;
  std::vector<WorkerStatus> statuses;
  std::vector<WorkerEvent> events;
  std::vector<Notice> notices;
};

// The worker's loops for these tests: the scheduler alone, which the bench stops before tear-down
// (the link is driven by hand, capabilities are stored by hand).
class SchedulerLoop final : public WorkerLoops {
 public:
  boost::asio::awaitable<void> link(std::shared_ptr<Worker>) override { co_return; }
  boost::asio::awaitable<void> capabilities(std::shared_ptr<Worker>) override { co_return; }
  boost::asio::awaitable<void> scheduler(std::shared_ptr<Worker> worker) override {
    using namespace boost::asio::experimental::awaitable_operators;
    // The scheduler starts once the bench has set the worker up, so the wake-ups of the set-up make
    // exactly one first claim.
    auto opened = go_.wait_set();
    auto stopped_early = stop_.wait_set();
    auto first = co_await (std::move(opened) || std::move(stopped_early));
    if (first.index() == 0) {
      auto claims = claim_and_dispatch(std::move(worker));
      auto stopped = stop_.wait_set();
      co_await (std::move(claims) || std::move(stopped));
    }
    ended_.store(true);
  }
  void go() { go_.store(0); }
  void stop() { stop_.store(0); }
  bool ended() const { return ended_.load(); }

 private:
  core::StatusValue go_;
  core::StatusValue stop_;
  std::atomic<bool> ended_{false};
};

// What the stand-in service answers and what it was asked, with the (sped-up) time of each request.
class ServiceScript {
 public:
  struct Seen {
    std::string target;
    std::string body;
    std::string authorization;
    core::MonoTime at;
  };

  explicit ServiceScript(std::shared_ptr<core::Clock> clock) : clock_(std::move(clock)) {}

  quorval::test::DeviceAnswer answer(const quorval::test::RecordedRequest& r) {
    std::unique_lock lock(mutex_);
    Seen seen{r.target, r.body, "", clock_->now()};
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization") seen.authorization = value;
    }
    seen_.push_back(seen);
    if (r.target.ends_with("/tasks/claim")) {
      // Bounded, so a failed test cannot leave the stand-in's thread waiting forever.
      released_.wait_for(lock, std::chrono::seconds(10), [&] { return !hold_claims_; });
      if (claims_.empty()) return {200, R"({"task":null})"};
      auto a = claims_.front();
      claims_.pop_front();
      return a;
    }
    if (r.target.ends_with("/heartbeat")) return heartbeat_;
    if (reports_.empty()) return {200, ""};
    auto a = reports_.front();
    reports_.pop_front();
    return a;
  }

  // While on, a claim is seen at once but answered only when it is turned off again.
  void hold_claims(bool on) {
    {
      std::lock_guard lock(mutex_);
      hold_claims_ = on;
    }
    released_.notify_all();
  }
  void push_claim(quorval::test::DeviceAnswer a) {
    std::lock_guard lock(mutex_);
    claims_.push_back(std::move(a));
  }
  void push_report(quorval::test::DeviceAnswer a) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(a));
  }
  void set_heartbeat(quorval::test::DeviceAnswer a) {
    std::lock_guard lock(mutex_);
    heartbeat_ = std::move(a);
  }

  // Requests whose target ends with `suffix` ("/tasks/claim", "/heartbeat", "/complete" ...).
  std::vector<Seen> seen(std::string_view suffix) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.target.ends_with(suffix)) out.push_back(s);
    }
    return out;
  }
  // Outcome reports of every kind.
  std::vector<Seen> reports() const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.target.ends_with("/complete") || s.target.ends_with("/fail") || s.target.ends_with("/yield")) {
        out.push_back(s);
      }
    }
    return out;
  }

 private:
  const std::shared_ptr<core::Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hold_claims_ = false;
  std::deque<quorval::test::DeviceAnswer> claims_;
  std::deque<quorval::test::DeviceAnswer> reports_;
  quorval::test::DeviceAnswer heartbeat_{200, R"({"lease_expires_at":"later"})"};
  std::vector<Seen> seen_;
};

// A claim reply with one task; `extra` is spliced into the task object.
inline std::string claim_reply(const std::string& id, const std::string& kind, const std::string& lease,
                               const std::string& extra = "") {
  return R"({"task":{"id":")" + id + R"(","kind":")" + kind + R"(","lease_token":")" + lease +
         R"(","lease_ttl_s":15,"payload":{})" + extra + "}}";
}

struct PipelineBench {
  quorval::test::DeviceService service;
  TempDir dir;
  std::shared_ptr<core::Clock> clock;
  core::Runtime rt;
  std::shared_ptr<ServiceScript> script;
  std::shared_ptr<PipelineHost> host = std::make_shared<PipelineHost>();
  std::shared_ptr<SchedulerLoop> loops = std::make_shared<SchedulerLoop>();
  std::shared_ptr<DeviceLedger> ledger;
  std::shared_ptr<core::MemoryCredentialStore> keystore = std::make_shared<core::MemoryCredentialStore>();
  std::shared_ptr<Worker> worker;

  explicit PipelineBench(double speedup)
      : clock(std::make_shared<core::ScaledClock>(speedup)),
        rt(core::Runtime::Options{.worker_threads = 4, .blocking_threads = 2, .clock = clock}),
        script(std::make_shared<ServiceScript>(clock)) {
    service.on_request([s = script](const quorval::test::RecordedRequest& r) { return s->answer(r); });
  }
  ~PipelineBench() {
    loops->stop();
    EXPECT_TRUE(eventually([&] { return loops->ended(); }));
    rt.shutdown();
  }

  std::filesystem::path ledger_path() const { return dir.path() / kLedgerFileName; }

  DeviceCredential credential() const {
    return check_device_registration(service.base_url(), "dev-1", kToken, "user-1", true).value();
  }

  // Signed in, with a ledger, a granted folder and every desktop capability; then the link's welcome,
  // which wakes the scheduler for its first claim (answered without a task), awaited here.
  void start() {
    WorkerConfig config;
    config.app_version = "26.1.0";
    config.platform = "linux";
    config.settings_path = dir.path() / "device-worker.json";
    config.local_development = true;
    config.http_client = make_device_http_client(rt.executor(), *clock, true).value();
    config.clock = clock;
    config.executor = rt.executor();
    config.blocking = &rt.blocking();
    config.loops = loops;
    config.credential_store = std::make_shared<KeystoreCredentialStore>(keystore, true);
    worker = Worker::new_worker(host, std::move(config));
    ledger = ledger_schema(ledger_path(), ledger_key()).value();
    host->ledger = ledger;
    ASSERT_TRUE(Worker::start_worker(worker, credential(), ledger));
    std::filesystem::create_directory(dir.path() / "docs");
    ASSERT_TRUE(worker->grant_folder(dir.path() / "docs").has_value());
    ProbeResult probe;
    probe.helper_accessibility = true;
    probe.helper_screen_capture = true;
    probe.helper_document_ocr = true;
    probe.operator_ready = true;
    worker->store_probe_and_refresh(probe);
    ASSERT_TRUE(worker->clear_recovered_entries({1, "dev-1", 30, {}}, Transport::long_poll, {}).has_value());
    loops->go();
    ASSERT_TRUE(eventually([&] { return script->seen("/tasks/claim").size() == 1; }));
  }

  void hold_runs() {
    std::lock_guard lock(host->mutex);
    host->hold_runs = true;
  }

  void task_available(std::vector<std::string> kinds) {
    worker->apply_server_frame(frame::TaskAvailable{std::move(kinds)});
  }

  std::vector<Sealed> ledger_rows() { return load_ledger(*ledger).value(); }

  std::uint32_t slots_in_use(SlotClass c) {
    auto g = worker->lock_worker();
    auto it = g->slot_counters.find(c);
    return it == g->slot_counters.end() ? 0 : it->second;
  }

  std::size_t running_count() {
    auto g = worker->lock_worker();
    return g->running.size();
  }
};

}  // namespace quorval::worker::test
