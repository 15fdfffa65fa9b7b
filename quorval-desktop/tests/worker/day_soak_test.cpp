// A day of device work in a few minutes: the real worker (core, ledger, scheduler, lease heartbeat,
// outcome reports, gateway and long poll) on a sped-up clock against the runnable stand-in service
// over loopback sockets, through 24 simulated hours of tasks and link faults: close codes, TCP
// resets, silent stalls, 503s, refused upgrades (the long poll), a 401 every hour, one revocation
// with a new registration, a pause, a drain, and emergency stops through the stop switch at random
// moments, each resumed a while later. Every simulated hour and at the end the same invariants are
// checked: each task that reached an end at the service has exactly one accepted final report (a
// failure with its reason), none is run twice at once, no outcome the device finished is missing at
// the service, no task is claimed, started or reported done between a stop and its resume, the
// ledger holds no more rows than tasks can be in flight (none when idle), and the process's
// descriptors, threads and resident memory stay flat after the first hour.
//
// QUORVAL_SOAK_HOURS (default 24), QUORVAL_SOAK_SPEEDUP (default 600) and QUORVAL_SOAK_SEED shape a
// run; the figures of every hour are printed, with the seed, so a failing run can be replayed.

#include <dirent.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/clock.h"
#include "core/credential_store_memory.h"
#include "core/http_client.h"
#include "core/logging_capture.h"
#include "core/runtime.h"
#include "core/tls.h"
#include "core/watch.h"
#include "support/stand_in_process.h"
#include "worker/device_ledger.h"
#include "worker/gateway.h"
#include "worker/link_net.h"
#include "worker/scheduler.h"
#include "worker/task_context.h"
#include "worker/worker.h"
#include "worker/worker_commands.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SimTime = std::chrono::duration<double>;  // simulated seconds since the start of the day

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  return end && *end == '\0' && d > 0 ? d : fallback;
}

// --- the process's own resources ----------------------------------------------------------------

struct Resources {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t rss_kib = 0;
  std::size_t heap_kib = 0;  // bytes the allocator has handed out and not had back
  std::size_t free_kib = 0;  // bytes the allocator holds free, not returned to the system
};

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Measured after handing the allocator's free pages back to the system: the hourly look at the
// service's books parses a few MB of JSON that grows with the day, and the freed buffers that the
// allocator would keep are this test's, not the worker's.
Resources measure() {
  ::malloc_trim(0);
  Resources r;
  r.fds = count_entries("/proc/self/fd") - 1;  // the listing's own descriptor
  r.threads = count_entries("/proc/self/task");
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  r.rss_kib = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  const struct mallinfo2 m = ::mallinfo2();
  r.heap_kib = (m.uordblks + m.hblkhd) / 1024;
  r.free_kib = m.fordblks / 1024;
  return r;
}

// The test's own record of every task lives in pages of its own, outside the allocator the heap
// bound reads: the bound is the worker's, not that of the books this test keeps (a few hundred bytes
// a task). Nothing is given back; the pages are reserved, not committed, until used.
class MappedArena final : public std::pmr::memory_resource {
 public:
  explicit MappedArena(std::size_t bytes) : size_(bytes) {
    void* p =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
  }
  ~MappedArena() override { ::munmap(base_, size_); }
  MappedArena(const MappedArena&) = delete;
  MappedArena& operator=(const MappedArena&) = delete;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    std::lock_guard lock(mutex_);
    const std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + bytes > size_) throw std::bad_alloc();
    used_ = at + bytes;
    return base_ + at;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::mutex mutex_;
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
};

// --- the host: desktop runs that take a while of simulated time ----------------------------------

// Each run takes its own simulated time (mostly seconds, sometimes past a lease renewal) and ends
// completed or, now and then, failed. It records every run, and a second run of a task while the
// first is still going is a fault of the scheduler's.
//
// Stops: the test raises `stopped` once the stop switch has answered and lowers it before it resumes.
// A run that begins while raised under the epoch the stop moved to was claimed after the stop: a
// fault. A run whose end comes after the epoch it was claimed under moved on was running when a stop
// landed: it is never reported completed.
class SoakHost final : public WorkerHost {
 public:
  explicit SoakHost(std::shared_ptr<core::Clock> clock) : clock_(std::move(clock)) {}

  void publish_status(const WorkerStatus&) override {}
  void emit_worker_event(const WorkerEvent& event) override {
    std::lock_guard lock(mutex);
    if (const auto* f = std::get_if<event::TaskFinished>(&event)) {
      std::pmr::string id(f->task_id.data(), f->task_id.size(), &arena_);
      if (f->outcome == "completed" && ended_after_stop.contains(id))
        after_stop.push_back(f->task_id + " was reported completed although a stop landed while it ran");
      finished[std::move(id)].emplace_back(f->outcome);
    }
  }
  void notify(const Notice&) override {}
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
    double seconds = 0;
    bool fails = false;
    const StopEpoch claimed_under = context->stop_epoch;
    {
      std::lock_guard lock(mutex);
      if (++in_flight[std::pmr::string(task.id.data(), task.id.size(), &arena_)] > 1)
        overlapping.push_back(task.id);
      if (auto was = ended_after_stop.find(std::string_view(task.id)); was != ended_after_stop.end())
        ended_after_stop.erase(was);
      if (stopped.load()) {
        if (claimed_under == stop_switch->epoch())
          after_stop.push_back(task.id + " was claimed and started between a stop and its resume");
        else
          ++begun_as_stop_landed;  // admitted before the stop, begun after: told to stop at once
      }
      std::uniform_real_distribution<double> unit(0, 1);
      const double pick = unit(rng_);
      seconds = pick < 0.85 ? 1 + 7 * unit(rng_) : 30 + 30 * unit(rng_);
      fails = unit(rng_) < 0.1;
    }
    struct Leave {
      SoakHost* host;
      std::string id;
      ~Leave() {
        std::lock_guard lock(host->mutex);
        auto it = host->in_flight.find(std::string_view(id));
        if (--it->second == 0) host->in_flight.erase(it);
      }
    } leave{this, task.id};
    co_await clock_->sleep_for(std::chrono::duration_cast<core::Duration>(SimTime(seconds)));
    if (stop_switch->epoch() != claimed_under) {
      std::lock_guard lock(mutex);
      ended_after_stop.emplace(task.id.data(), task.id.size());
    }
    if (fails) co_return std::unexpected(TaskError{"unreadable", "The document could not be read."});
    core::JsonValue result = core::JsonValue::object();
    result.set("chars", static_cast<std::int64_t>(seconds * 100));
    result.set("text", "Dear Dr Who, " + task.id);
    co_return result;
  }

  std::mutex mutex;

 private:
  MappedArena arena_{std::size_t{1} << 30};

 public:
  std::pmr::map<std::pmr::string, int, std::less<>> in_flight{&arena_};
  // task_finished outcomes by task
  std::pmr::map<std::pmr::string, std::pmr::vector<std::pmr::string>, std::less<>> finished{&arena_};
  std::vector<std::string> overlapping;
  // The worker's stop switch, set before the day begins; raised by the test while stopped.
  const StopSwitch* stop_switch = nullptr;
  std::atomic<bool> stopped{false};
  // Tasks whose last run ended after a stop landed; faults against a stop, with what happened.
  std::pmr::set<std::pmr::string, std::less<>> ended_after_stop{&arena_};
  std::vector<std::string> after_stop;
  std::size_t begun_as_stop_landed = 0;

 private:
  const std::shared_ptr<core::Clock> clock_;
  std::mt19937_64 rng_{7};
};

// The program's three loops, with the scheduler stoppable for the tear-down and no capability
// refresh (the probe is stored once: the helper is not part of this run).
class SoakLoops final : public WorkerLoops {
 public:
  explicit SoakLoops(std::shared_ptr<NetGatewayConnector> connector) : connector_(std::move(connector)) {}
  boost::asio::awaitable<void> link(std::shared_ptr<Worker> worker) override {
    auto op = run_gateway(*worker, *connector_);
    co_await std::move(op);
    link_ended_.store(true);
  }
  boost::asio::awaitable<void> scheduler(std::shared_ptr<Worker> worker) override {
    using namespace boost::asio::experimental::awaitable_operators;
    auto claims = claim_and_dispatch(std::move(worker));
    auto stopped = stop_.wait_set();
    co_await (std::move(claims) || std::move(stopped));
    scheduler_ended_.store(true);
  }
  boost::asio::awaitable<void> capabilities(std::shared_ptr<Worker>) override { co_return; }
  void stop() { stop_.store(0); }
  bool ended() const { return link_ended_.load() && scheduler_ended_.load(); }

 private:
  const std::shared_ptr<NetGatewayConnector> connector_;
  core::StatusValue stop_;
  std::atomic<bool> link_ended_{false};
  std::atomic<bool> scheduler_ended_{false};
};

// --- the control side of the stand-in, on real time -----------------------------------------------

class Control {
 public:
  explicit Control(std::string address)
      : address_(std::move(address)),
        web_(core::HttpClient::create(rt_.executor(), {.allow_plain_loopback = true}).value()) {}
  ~Control() { rt_.shutdown(); }

  std::pair<unsigned, json> call(std::string method, const std::string& path, const json& body = nullptr,
                                 const std::string& bearer = {}) {
    core::HttpRequest req;
    req.method = std::move(method);
    req.url = address_ + path;
    if (!body.is_null()) {
      req.headers.add("Content-Type", "application/json");
      req.body = body.dump();
    }
    if (!bearer.empty()) req.headers.add("Authorization", "Bearer " + bearer);
    auto res = rt_.block_on(web_->send(std::move(req), 10s, std::size_t{256} << 20), 15s);
    if (!res) throw std::runtime_error("no answer from the stand-in to " + path + ": " + res.error().message);
    if (!*res)
      throw std::runtime_error("no answer from the stand-in to " + path + ": " + (*res).error().message);
    return {(*res)->status, (*res)->body.empty() ? json() : json::parse((*res)->body)};
  }

 private:
  const std::string address_;
  core::Runtime rt_{core::Runtime::Options{.worker_threads = 1, .blocking_threads = 1, .clock = nullptr}};
  std::shared_ptr<core::HttpClient> web_;
};

LedgerKey soak_key() {
  LedgerKey k;
  k.fill(7);
  return k;
}

// What the service's books say about every task, and the checks on them.
// Reports are asked for before and after the tasks: a report in the first list is final by the time
// the tasks are read, and a task that had ended when read has its report in the second list.
struct Books {
  json reports_before;
  json tasks;
  json reports;
};

struct Violations {
  std::vector<std::string> lines;
  void add(std::string line) {
    if (lines.size() < 40) lines.push_back(std::move(line));
  }
};

// Every task that reached an end at the service has exactly one accepted final report, of its own
// kind; a failure carries its reason. `final_check`: every task not excused has reached an end.
void check_books(const Books& books, const std::set<std::string>& excused, bool final_check, Violations& v,
                 std::map<std::string, int>* outcome_counts = nullptr) {
  std::map<std::string, std::vector<json>> finals;
  std::set<std::string> reported_before;
  for (const auto& r : books.reports) {
    if (r["action"] != "yield") finals[r["task_id"].get<std::string>()].push_back(r);
  }
  for (const auto& r : books.reports_before) {
    if (r["action"] != "yield") reported_before.insert(r["task_id"].get<std::string>());
  }
  for (const auto& t : books.tasks) {
    const std::string id = t["id"].get<std::string>();
    const std::string state = t["state"].get<std::string>();
    if (outcome_counts) ++(*outcome_counts)[excused.count(id) ? "excused" : state];
    const auto& reps = finals[id];
    if (state == "completed" || state == "failed") {
      if (reps.size() != 1) {
        v.add(id + " is " + state + " with " + std::to_string(reps.size()) + " final reports");
        continue;
      }
      const std::string action = reps[0]["action"].get<std::string>();
      if ((state == "completed") != (action == "complete"))
        v.add(id + " is " + state + " but its report is " + action);
      if (action == "fail") {
        auto body = json::parse(reps[0]["body"].get<std::string>());
        if (!body.contains("error") || body["error"].value("code", "").empty() ||
            body["error"].value("message", "").empty()) {
          v.add(id + " failed without a reason: " + reps[0]["body"].get<std::string>());
        }
      }
    } else if (reported_before.count(id)) {
      v.add(id + " is " + state + " after a final report");
    } else if (final_check && !excused.count(id)) {
      v.add(id + " ended the day " + state + " (handed out " + t["handed_out"].dump() + " times)");
    }
  }
}

TEST(DaySoak, ADayOfTasksAndLinkFaultsLosesNothingRunsNothingTwiceAndLeaksNothing) {
  const double hours = env_number("QUORVAL_SOAK_HOURS", 24);
  const double speedup = env_number("QUORVAL_SOAK_SPEEDUP", 600);
  const auto seed = static_cast<std::uint64_t>(env_number("QUORVAL_SOAK_SEED", 20261216));
  std::printf("soak: %.0f simulated hours at %.0fx, seed %llu\n", hours, speedup,
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);

  // The ledger and the settings file are real SQLite and real files with their full syncs, kept in
  // memory-backed storage where the machine has it: on the sped-up clock a sync that waits 100 ms for
  // a busy disk would be a minute of silence towards the service.
  test::TempDir dir(std::filesystem::is_directory("/dev/shm") ? "/dev/shm/qv-soak" : "qv-soak");
  // QUORVAL_SOAK_LOG=FILE keeps the worker's log lines in FILE and the stand-in's in FILE.stand-in.
  const char* keep_log = std::getenv("QUORVAL_SOAK_LOG");
  quorval::testing::StandInProcess stand_in(
      keep_log ? std::filesystem::path(std::string(keep_log) + ".stand-in") : dir.path() / "stand-in.log");
  Control control(stand_in.address());
  core::LogCapture log;

  auto clock = std::make_shared<core::ScaledClock>(speedup);
  core::Runtime rt(core::Runtime::Options{.worker_threads = 4, .blocking_threads = 2, .clock = clock});
  auto host = std::make_shared<SoakHost>(clock);
  auto loops = std::make_shared<SoakLoops>(
      std::make_shared<NetGatewayConnector>(rt.executor(), core::make_tls_client_context({}).value(), true));
  auto keystore = std::make_shared<core::MemoryCredentialStore>();

  // Signed in and registered as the page does it.
  auto [login_status, login] =
      control.call("POST", "/api/v1/auth/login",
                   json{{"email", stand_in.ready["email"]}, {"password", stand_in.ready["password"]}});
  ASSERT_EQ(login_status, 200u);
  const std::string session = login["session_token"].get<std::string>();
  auto register_device = [&] {
    auto [status, device] = control.call(
        "POST", "/api/v1/devices",
        json{{"name", "Ada's computer"}, {"platform", "linux"}, {"app_version", "26.1.0"}}, session);
    EXPECT_EQ(status, 201u);
    return device;
  };
  json device = register_device();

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
  auto worker = Worker::new_worker(host, std::move(config));
  WorkerState state;
  state.cell.set(worker);
  auto ledger = ledger_schema(dir.path() / kLedgerFileName, soak_key()).value();
  ProbeResult probe;
  probe.helper_accessibility = true;
  probe.helper_screen_capture = true;
  probe.helper_document_ocr = true;
  probe.operator_ready = true;
  auto first = check_device_registration(stand_in.address(), device["device_id"].get<std::string>(),
                                         device["device_token"].get<std::string>(), "u1", true);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(Worker::start_worker(worker, *first, ledger));
  std::filesystem::create_directory(dir.path() / "docs");
  ASSERT_TRUE(worker->grant_folder(dir.path() / "docs").has_value());
  worker->store_probe_and_refresh(probe);

  auto sign_in = [&](const json& d) {
    auto set = rt.block_on(worker_set_credential(state, stand_in.address(), d["device_id"].get<std::string>(),
                                                 d["device_token"].get<std::string>(), "u1"),
                           10s);
    EXPECT_TRUE(set && *set) << "the credential could not be set";
  };

  const core::MonoTime t0 = clock->now();
  auto sim_now = [&] { return std::chrono::duration_cast<SimTime>(clock->now() - t0).count(); };
  // Waits until the simulated time or until `done` holds, looked at every 100 ms of real time: the
  // service's books are a large answer, and asking for them in a tight loop would slow the stand-in
  // past the device's (sped-up) time-outs.
  auto wait_sim = [&](double until, const std::function<bool()>& done = {}) {
    auto next_look = std::chrono::steady_clock::now();
    while (sim_now() < until) {
      if (done && std::chrono::steady_clock::now() >= next_look) {
        if (done()) return;
        next_look = std::chrono::steady_clock::now() + 100ms;
      }
      std::this_thread::sleep_for(2ms);
    }
  };

  // The day's plan, drawn from the seed.
  const double day = hours * 3600;
  struct Fault {
    double at;
    json body;
  };
  std::vector<Fault> faults;
  const std::vector<int> close_codes{1000, 1001, 1011, 1012, 1013, 4000, 4409};
  for (double window = 0; window < day; window += 1200) {
    json body;
    const double pick = unit(rng);
    if (pick < 0.3)
      body = {{"fault", "close"}, {"code", close_codes[rng() % close_codes.size()]}};
    else if (pick < 0.45)
      body = {{"fault", "reset"}};
    else if (pick < 0.6)
      body = {{"fault", "stall"}};
    else if (pick < 0.8)
      body = {{"fault", "http_status"}, {"status", 503}, {"count", 1 + rng() % 2}};
    else
      body = {{"fault", "refuse_upgrade"}, {"status", 503}, {"count", 1}};
    faults.push_back({window + 60 + unit(rng) * 1080, body});
  }
  for (double hour = 0; hour < day; hour += 3600) {
    faults.push_back(
        {hour + 120 + unit(rng) * 3300, json{{"fault", "http_status"}, {"status", 401}, {"count", 1}}});
  }
  std::sort(faults.begin(), faults.end(), [](const Fault& a, const Fault& b) { return a.at < b.at; });
  const double pause_at = day * 0.25 + 300, resume_at = pause_at + 600;
  const double revoke_at = day * 0.5 + 500;
  const double drain_at = day * 0.75 + 700;
  const std::vector<std::string> kinds{"document_ocr", "screen_read", "operator"};
  // Emergency stops, one at a random moment of every hour (none near the pause, the revocation or
  // the drain, whose own resumes would end them), landing on running work where some comes within
  // ten simulated minutes of that moment, each resumed one to ten simulated minutes later. Drawn from a generator of their own, so the rest of the day is the one the seed gave before.
  struct Stop {
    double at;
    double resume_at;
  };
  std::vector<Stop> stops;
  {
    std::mt19937_64 stop_rng(seed ^ 0x5afe5709ULL);
    for (double window = 0; window + 3600 <= day; window += 3600) {
      const double at = window + 120 + unit(stop_rng) * 2200;
      const double resume = at + 600 + 60 + unit(stop_rng) * 540;
      const auto clear_of = [&](double event, double length) {
        return resume + 300 < event || at > event + length + 300;
      };
      if (clear_of(pause_at, 600) && clear_of(revoke_at, 1200) && clear_of(drain_at, 300))
        stops.push_back({at, resume});
    }
  }
  host->stop_switch = &worker->stop_switch();

  std::set<std::string> excused;  // tasks of the revoked registration, which the service owns now
  std::vector<std::pair<int, Resources>> hourly;
  Violations violations;
  std::map<std::string, int> faults_applied;
  std::size_t queued = 0, refused_faults = 0, resigned = 0;
  double next_task = 0, next_hour = 3600;
  std::size_t next_fault = 0;
  bool paused = false, revoked = false, drained = false, stopped = false;
  std::size_t next_stop = 0, stops_made = 0, running_at_stops = 0;
  double rejected_since = -1;
  std::exponential_distribution<double> gap(1.0 / 30.0);  // a task every 30 s, of any of the three kinds

  // The stand-in's pace, read from its small control requests: on this clock the device's 15 s
  // connect deadline is 15 s / speed-up of real time, and a stand-in slower than that (beside other
  // work on the machine) fails every reconnect for its own sake.
  const auto pace_limit =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kConnectTimeout / speedup);
  std::size_t paced_calls = 0, slow_calls = 0;
  auto paced_call = [&](const std::string& path, const json& body) {
    const auto sent = std::chrono::steady_clock::now();
    const unsigned status = control.call("POST", path, body).first;
    ++paced_calls;
    if (std::chrono::steady_clock::now() - sent > pace_limit) ++slow_calls;
    return status;
  };
  auto books = [&] {
    Books b;
    b.reports_before = control.call("GET", "/__stand-in/device/reports").second["reports"];
    b.tasks = control.call("GET", "/__stand-in/device/tasks").second["tasks"];
    b.reports = control.call("GET", "/__stand-in/device/reports").second["reports"];
    return b;
  };
  auto ledger_rows = [&] { return load_ledger(*ledger).value_or(std::vector<Sealed>{}).size(); };
  auto idle = [&] {
    auto g = worker->lock_worker();
    return g->running.empty();
  };
  auto undelivered = [&] { return worker->outbox().size(); };
  // Error lines are faults unless the day asked for them; every line is read once.
  std::FILE* log_copy = keep_log ? std::fopen(keep_log, "w") : nullptr;
  auto read_log = [&] {
    for (const auto& line : log.lines()) {
      if (log_copy)
        std::fprintf(log_copy, "%d %s: %s\n", static_cast<int>(line.level), line.target.c_str(),
                     line.message.c_str());
      if (line.level >= spdlog::level::err)
        violations.add("error line: " + line.target + ": " + line.message);
    }
    log.clear();
  };
  auto hour_check = [&](int hour) {
    const Resources r = measure();
    hourly.emplace_back(hour, r);
    const Books b = books();
    check_books(b, excused, false, violations);
    const std::size_t rows = ledger_rows();
    // A row lives from admission to the report: no more than the slots can run, plus kept reports.
    if (rows > 3 + undelivered())
      violations.add("hour " + std::to_string(hour) + ": " + std::to_string(rows) + " ledger rows");
    read_log();
    std::printf(
        "soak: hour %2d  tasks %5zu  reports %5zu  ledger rows %zu  fds %zu  threads %zu  rss %zu KiB  heap "
        "%zu KiB  free %zu KiB\n",
        hour, b.tasks.size(), b.reports.size(), rows, r.fds, r.threads, r.rss_kib, r.heap_kib, r.free_kib);
    std::fflush(stdout);
  };

  while (sim_now() < day) {
    const double now = sim_now();
    if (now >= next_task) {
      const bool signed_in = static_cast<bool>(worker->credential());
      if (signed_in) {
        // The service takes back a lease not renewed for 2 s of its own time (20 simulated minutes),
        // so a claim whose answer the device never saw comes back, as it would from the service.
        json task{{"kind", kinds[rng() % kinds.size()]},
                  {"device_id", device["device_id"]},
                  {"lease_expiry_ms", 2000},
                  {"payload",
                   {{"grant_id", "g1"}, {"relative_path", "letters/" + std::to_string(queued) + ".pdf"}}}};
        EXPECT_EQ(paced_call("/__stand-in/device/tasks", task), 201u);
        ++queued;
      }
      next_task = now + gap(rng);
    }
    if (next_fault < faults.size() && now >= faults[next_fault].at) {
      json body = faults[next_fault].body;
      body["device_id"] = device["device_id"];
      const unsigned status = paced_call("/__stand-in/device/fault", body);
      if (status == 200u)
        ++faults_applied[body["fault"].get<std::string>() +
                         (body.contains("status") ? " " + body["status"].dump() : "")];
      else if (status == 409u)
        ++refused_faults;  // the link was down at that moment: nothing to drop
      else
        ADD_FAILURE() << "fault refused with " << status << ": " << body.dump();
      ++next_fault;
    }
    // A rejected credential keeps device work off until the user signs in again, a few minutes on.
    if (worker->lock_worker()->credential_rejected) {
      if (rejected_since < 0) rejected_since = now;
      if (now - rejected_since > 180) {
        sign_in(device);
        ++resigned;
        rejected_since = -1;
      }
    }
    if (!stopped && next_stop < stops.size() && now >= stops[next_stop].at &&
        (worker->running_work_count() > 0 || now >= stops[next_stop].at + 600)) {
      // The window's stop, through the switch every stop source uses; answered once the pause is saved.
      running_at_stops += worker->running_work_count();
      auto answer = rt.block_on(worker_emergency_stop(state), 10s);
      if (!answer || !*answer)
        violations.add("the stop at " + std::to_string(static_cast<int>(now)) + " s was not answered OK: " +
                       (answer ? answer->error() : std::string("no answer")));
      host->stopped.store(true);
      stopped = true;
      ++stops_made;
      // What ran is told to stop and ends; tasks go on being queued at the service meanwhile.
      wait_sim(stops[next_stop].resume_at, idle);
    }
    if (stopped && now >= stops[next_stop].resume_at) {
      host->stopped.store(false);
      ASSERT_TRUE(rt.block_on(worker_resume(state), 10s));
      stopped = false;
      ++next_stop;
    }
    if (!paused && now >= pause_at && now < resume_at) {
      ASSERT_TRUE(rt.block_on(worker_pause(state), 10s));
      paused = true;
      // Paused, running work finishes and nothing new is claimed: idle within the pause.
      wait_sim(resume_at, idle);
      wait_sim(sim_now() + 5);
      if (idle() && undelivered() == 0) {
        if (ledger_rows() != 0) violations.add("ledger rows left while paused and idle");
      }
    }
    if (paused && now >= resume_at) {
      ASSERT_TRUE(rt.block_on(worker_resume(state), 10s));
      paused = false;
    }
    if (!revoked && now >= revoke_at) {
      // Removed from the account on the page: the link closes as revoked, the device signs out.
      const std::string old_id = device["device_id"].get<std::string>();
      EXPECT_EQ(control.call("DELETE", "/api/v1/devices/" + old_id, nullptr, session).first, 204u);
      wait_sim(now + 600, [&] { return !worker->credential(); });
      if (worker->credential()) violations.add("the revoked credential is still installed");
      for (const auto& t : books().tasks) {
        if (t["device_id"] == old_id && t["state"] != "completed" && t["state"] != "failed") {
          excused.insert(t["id"].get<std::string>());
        }
      }
      wait_sim(sim_now() + 300);
      device = register_device();
      sign_in(device);
      revoked = true;
    }
    if (!drained && now >= drain_at) {
      auto drain = rt.block_on(worker_drain(state, 30000), 10s);
      ASSERT_TRUE(drain && *drain);
      if (!idle()) violations.add("work still running after a drain");
      if (undelivered() == 0) {
        if (ledger_rows() != 0) violations.add("ledger rows left when drained and idle");
      }
      ASSERT_TRUE(rt.block_on(worker_resume(state), 10s));
      drained = true;
    }
    if (now >= next_hour) {
      hour_check(static_cast<int>(next_hour / 3600));
      next_hour += 3600;
    }
    std::this_thread::sleep_for(2ms);
  }

  // The end of the day: no new tasks; what was queued runs out, then the device drains.
  if (stopped) {
    host->stopped.store(false);
    ASSERT_TRUE(rt.block_on(worker_resume(state), 10s));
    stopped = false;
  }
  if (worker->lock_worker()->credential_rejected) sign_in(device);
  const double end = sim_now();
  wait_sim(end + 3600, [&] {
    for (const auto& t : books().tasks) {
      const std::string id = t["id"].get<std::string>();
      if (!excused.count(id) && t["state"] != "completed" && t["state"] != "failed") return false;
    }
    return true;
  });
  auto drain = rt.block_on(worker_drain(state, 30000), 10s);
  ASSERT_TRUE(drain && *drain);
  if (!idle()) violations.add("work still running at the end of the day");
  if (undelivered() != 0)
    violations.add(std::to_string(undelivered()) + " outcomes kept back at the end of the day");
  if (ledger_rows() != 0) violations.add(std::to_string(ledger_rows()) + " ledger rows left when idle");

  const Books final_books = books();
  std::map<std::string, int> outcomes;
  check_books(final_books, excused, true, violations, &outcomes);
  // No outcome the device finished is missing at the service: every task the device says it
  // completed or failed has that end there.
  std::map<std::string, std::string> states;
  for (const auto& t : final_books.tasks) states[t["id"].get<std::string>()] = t["state"].get<std::string>();
  {
    std::lock_guard lock(host->mutex);
    for (const auto& id : host->overlapping) violations.add(id + " ran twice at once");
    for (const auto& line : host->after_stop) violations.add(line);
    for (const auto& [key, words] : host->finished) {
      const std::string id(key);
      if (excused.count(id)) continue;
      for (const auto& word : words) {
        const std::string w(word);
        if ((w == "completed" || w == "failed") && states[id] != w) {
          violations.add(id + " finished " + w + " on the device but is " + states[id] + " at the service");
        }
      }
    }
  }
  read_log();
  if (log_copy) std::fclose(log_copy);

  loops->stop();
  worker->worker_generation().close();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!loops->ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(loops->ended());
  rt.shutdown();

  std::string applied;
  for (const auto& [k, n] : faults_applied) applied += " " + k + "=" + std::to_string(n);
  std::string ends;
  for (const auto& [k, n] : outcomes) ends += " " + k + "=" + std::to_string(n);
  std::printf("soak: %zu tasks queued; ends:%s\n", queued, ends.c_str());
  std::printf("soak: faults applied:%s; %zu found the link down; %zu sign-ins after a 401; 1 revocation\n",
              applied.c_str(), refused_faults, resigned);
  {
    std::lock_guard lock(host->mutex);
    std::printf(
        "soak: %zu emergency stops with %zu tasks running at them; %zu runs begun as a stop landed, told to "
        "stop\n",
        stops_made, running_at_stops, host->begun_as_stop_landed);
  }
  EXPECT_GE(stops_made, static_cast<std::size_t>(hours / 2)) << "the day had too few stops to judge them";

  std::printf("soak: %zu of %zu control requests slower than the connect deadline on this clock (%.1f ms)\n",
              slow_calls, paced_calls, std::chrono::duration<double, std::milli>(pace_limit).count());
  if (slow_calls * 10 > paced_calls) {
    for (const auto& line : violations.lines) std::printf("soak: not judged: %s\n", line.c_str());
    FAIL() << "the stand-in is too slow for " << speedup << "\u00d7: " << slow_calls << " of " << paced_calls
           << " control requests took longer than the device's connect deadline on this clock ("
           << std::chrono::duration<double, std::milli>(pace_limit).count() << " ms of real time)";
  }
  for (auto line : violations.lines) {
    // What the device itself made of a task the service still waits for.
    const std::string id = line.substr(0, line.find(' '));
    std::lock_guard lock(host->mutex);
    if (auto it = host->finished.find(std::string_view(id)); it != host->finished.end()) {
      line += "; on the device:";
      for (const auto& w : it->second) line += " " + std::string(w);
    }
    ADD_FAILURE() << line;
  }

  // Flat after the first hour: descriptors within 8, threads within 2, the allocator's bytes in use
  // within 2 MiB (the test's per-task records are kept outside it) and resident memory within 8 MiB
  // of the first hour's figures, at every later hour.
  ASSERT_GE(hourly.size(), 2u);
  const Resources base = hourly.front().second;
  for (const auto& [hour, r] : hourly) {
    EXPECT_LE(r.fds, base.fds + 8) << "hour " << hour;
    EXPECT_LE(r.threads, base.threads + 2) << "hour " << hour;
    EXPECT_LE(r.heap_kib, base.heap_kib + 2 * 1024) << "hour " << hour;
    EXPECT_LE(r.rss_kib, base.rss_kib + 8 * 1024) << "hour " << hour;
  }
  const Resources last = hourly.back().second;
  std::printf(
      "soak: first hour fds %zu threads %zu rss %zu KiB heap %zu KiB; last hour fds %zu threads %zu rss %zu "
      "KiB heap %zu KiB\n",
      base.fds, base.threads, base.rss_kib, base.heap_kib, last.fds, last.threads, last.rss_kib,
      last.heap_kib);
}

}  // namespace
}  // namespace quorval::worker
