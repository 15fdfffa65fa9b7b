// The program's worker host on a headless application, and the capability rules and loop.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/tray_state.h"
#include "core/credential_store_memory.h"
#include "core/json_reader.h"
#include "core/logging_capture.h"
#include "desktop_worker_host.h"
#include "operator/journal_recovery_state.h"
#include "operator/operator_state.h"
#include "shell/headless/headless_app.h"
#include "support/async_runner.h"
#include "worker/capabilities.h"
#include "worker/gateway.h"
#include "worker/worker.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

using namespace std::chrono_literals;

bool test_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A headless application that is built but never runs its loop: enough for events, the tray state,
// launch at login and the runtime's blocking pool.
struct HostFixture {
  test::TempDir dir;
  std::shared_ptr<shell::headless::HeadlessApp> app;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<core::MemoryCredentialStore> keystore = std::make_shared<core::MemoryCredentialStore>();
  std::atomic<int> helper_calls{0};
  std::optional<std::expected<core::JsonValue, std::string>> helper_answer;
  std::mutex helper_mutex;
  std::shared_ptr<DesktopWorkerHost> host;

  HostFixture() {
    shell::AppBuilder b;
    b.plugin(shell::AutostartPlugin{{"--background"}});
    b.manage(std::make_shared<app::tray::TrayState>());
    b.manage(std::make_shared<operator_::JournalRecoveryState>());
    b.manage(std::make_shared<operator_::OperatorState>());
    shell::headless::HeadlessOptions o;
    o.paths = shell::AppPaths{dir.path() / "data", dir.path() / "config" / "quorval", dir.path() / "run"};
    o.runtime.worker_threads = 1;
    o.runtime.blocking_threads = 1;
    o.exe = "/usr/bin/quorval-desktop";
    shell::AppConfig config{"Quorval Kiv", "app.quorval.test", "26.1.0", {}};
    auto built = shell::headless::HeadlessShell(o).build(std::move(b), config, {});
    app = std::dynamic_pointer_cast<shell::headless::HeadlessApp>(*built);
    DesktopHostParts parts;
    parts.clock = clock;
    parts.keystore = keystore;
    parts.helper_capabilities = [this]() -> std::expected<core::JsonValue, std::string> {
      helper_calls.fetch_add(1);
      std::lock_guard lock(helper_mutex);
      if (helper_answer) return *helper_answer;
      return std::unexpected(std::string("Native operation failed"));
    };
    host = std::make_shared<DesktopWorkerHost>(app, dir.path() / "data", parts);
  }
  void helper_says(const char* json) {
    std::lock_guard lock(helper_mutex);
    helper_answer = core::parse_json(json).value();
  }
  ProbeResult probe() { return app->runtime().block_on(host->probe_extension(), 10s).value(); }
  app::tray::TrayMenuSnapshot tray_menu() {
    return *app->try_state<app::tray::TrayState>()->menu.lock_ignoring_poison();
  }
};

TEST(DesktopHost, StatusGoesToEveryPageAndTheTrayWithUnknownWhileSignedOut) {
  HostFixture f;
  WorkerStatus signed_out;
  signed_out.running.push_back({"t-1", "operator", std::nullopt, "2026-12-15T08:00:00Z"});
  f.host->publish_status(signed_out);
  EXPECT_EQ(f.tray_menu().worker_state, kTrayStateUnknown);

  WorkerStatus online;
  online.state = ConnectionState::online;
  online.device_id = "dev-1";
  online.running = signed_out.running;
  online.running.push_back({"s-1", "browser", std::nullopt, "2026-12-15T08:00:01Z"});
  f.host->publish_status(online);
  auto menu = f.tray_menu();
  EXPECT_EQ(menu.worker_state, static_cast<std::uint8_t>(ConnectionState::online));
  EXPECT_EQ(menu.running, 2u);

  f.host->emit_worker_event(event::Stopped{"tray"});
  auto events = f.app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].event, "worker://status");
  EXPECT_EQ(events[1].payload.find("device_id")->as_string(), "dev-1");
  EXPECT_EQ(events[2].event, "worker://event");
  EXPECT_EQ(events[2].payload.find("source")->as_string(), "tray");
}

// A tray rebuild put off for later does not hold the application: when its owner lets go, the
// application ends there and then, not a second later on a thread of its own runtime.
TEST(DesktopHost, APutOffTrayRebuildDoesNotKeepTheApplicationAlive) {
  std::weak_ptr<shell::App> app_alive;
  {
    HostFixture f;
    app_alive = f.app;
    f.host->publish_status(WorkerStatus{});  // the first rebuild runs at once
    WorkerStatus online;
    online.state = ConnectionState::online;
    online.device_id = "dev-1";
    f.host->publish_status(online);
    ASSERT_TRUE(f.app->try_state<app::tray::TrayState>()->timing.lock_ignoring_poison()->rebuild_pending);
  }
  EXPECT_TRUE(app_alive.expired());
}

TEST(DesktopHost, AsksTheHelperAtMostOnceAMinuteAndKeepsAFailureAsLong) {
  HostFixture f;
  f.helper_says(R"({"accessibility":true,"screen_capture":true,"document_ocr":false})");
  auto p = f.probe();
  EXPECT_TRUE(p.helper_accessibility && p.helper_screen_capture);
  EXPECT_FALSE(p.helper_document_ocr || p.extension_found || p.extension_connected || p.extension_recording);
  EXPECT_EQ(f.helper_calls.load(), 1);
  f.clock->advance(30s);
  f.helper_says(R"({"accessibility":false})");
  EXPECT_TRUE(f.probe().helper_accessibility);
  f.clock->advance(29s);
  f.probe();
  EXPECT_EQ(f.helper_calls.load(), 1);
  f.clock->advance(1s);
  EXPECT_FALSE(f.probe().helper_accessibility);
  EXPECT_EQ(f.helper_calls.load(), 2);

  {
    std::lock_guard lock(f.helper_mutex);
    f.helper_answer.reset();
  }
  f.clock->advance(60s);
  EXPECT_EQ(f.probe(), ProbeResult{});
  f.clock->advance(59s);
  f.helper_says(R"({"accessibility":true,"screen_capture":true,"document_ocr":true})");
  EXPECT_EQ(f.probe(), ProbeResult{});
  EXPECT_EQ(f.helper_calls.load(), 3);
}

TEST(DesktopHost, ConcurrentProbesShareOneHelperRequest) {
  HostFixture f;
  f.helper_says(R"({"document_ocr":true})");
  auto a = f.app->runtime().spawn(f.host->probe_extension());
  auto b = f.app->runtime().spawn(f.host->probe_extension());
  EXPECT_TRUE(a.join_blocking(10s)->helper_document_ocr);
  EXPECT_TRUE(b.join_blocking(10s)->helper_document_ocr);
  EXPECT_EQ(f.helper_calls.load(), 1);
}

TEST(DesktopHost, LaunchAtLoginWritesOnlyWhatDiffers) {
  HostFixture f;
  auto entry = f.dir.path() / "config" / "autostart" / "app.quorval.test.desktop";
  ASSERT_TRUE(f.host->launch_at_login(true));
  ASSERT_TRUE(std::filesystem::exists(entry));
  struct stat before {};
  ASSERT_EQ(::stat(entry.c_str(), &before), 0);
  // An entry that is replaced gets a new inode; one left alone keeps it.
  ASSERT_TRUE(f.host->launch_at_login(true));
  struct stat after {};
  ASSERT_EQ(::stat(entry.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_TRUE(f.host->launch_at_login(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(f.host->launch_at_login(false));
}

TEST(DesktopHost, OpensTheLedgerUnderTheSharedJournalKeyOrLogsWhyNot) {
  HostFixture f;
  auto ledger = f.host->open_ledger();
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "data" / "device-ledger.sqlite3"));
  auto key = f.keystore->get("quorval-operator", "vlsfpzc-whr");
  ASSERT_TRUE(key && *key);

  HostFixture broken;
  broken.keystore->fail_always(core::CredentialError{core::CredentialError::Kind::unavailable, "no bus"});
  core::LogCapture log("quorval_desktop_lib::worker");
  EXPECT_FALSE(broken.host->open_ledger());
  EXPECT_TRUE(log.contains("device ledger unavailable: "));
}

TEST(DesktopHost, BrowserAttachesTheWorkerCannotTakeAreRefusedWithTheirReason) {
  HostFixture f;
  WorkerConfig config;
  auto worker = Worker::new_worker(f.host, std::move(config));
  auto attach = [&](std::optional<std::string> mode, std::string path) {
    AttachExtension request;
    request.session_id = "s-1";
    request.run_id = "r-1";
    request.mode = std::move(mode);
    request.path = std::move(path);
    f.app->runtime().block_on(f.host->run_browser_task(worker, request), 10s).value();
    return worker->take_client_frames();
  };
  const std::string relay = "/api/v1/harness/sessions/s-1/chrome/relay";
  // Without a credential nothing goes to the service.
  EXPECT_TRUE(attach(std::nullopt, relay).empty());

  worker->lock_worker()->credential = std::make_shared<const DeviceCredential>(test::test_credential());
  auto refused = [](std::string reason) {
    return std::vector<ClientFrame>{client::AttachResult{"s-1", "r-1", false, std::move(reason)}};
  };
  EXPECT_EQ(attach(std::nullopt, relay), refused("needs_chrome"));  // no "browser.extension" advertised
  EXPECT_EQ(attach("background", relay), refused("needs_chrome"));
  EXPECT_EQ(attach("interactive", "/api/v1/other"), refused("refused"));
  worker->lock_worker()->paused = true;
  EXPECT_EQ(attach("interactive", relay), refused("paused"));
  EXPECT_FALSE(worker->lock_worker()->browser);
}

TEST(Capabilities, HelperFlagsAreOnOnlyForJsonTrue) {
  struct Case {
    const char* json;
    HelperFlags flags;
  };
  const Case cases[] = {
      {R"({"accessibility":true,"screen_capture":true,"document_ocr":true})", {true, true, true}},
      {R"({"accessibility":1,"screen_capture":"true","document_ocr":null})", {false, false, false}},
      {R"({"screen_capture":true})", {false, true, false}},
      {R"([true,true,true])", {false, false, false}},
      {R"(true)", {false, false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_helper_capabilities(core::parse_json(c.json).value()), c.flags) << c.json;
}

TEST(Capabilities, ListFollowsTheLedgerTheHelperTheGrantsAndTheJournal) {
  auto probe = [](bool acc, bool cap, bool ocr, bool journal) {
    return ProbeResult{false, false, false, acc, cap, ocr, journal};
  };
  using L = std::vector<std::string>;
  struct Case {
    ProbeResult probe;
    bool ledger;
    bool grant;
    L list;
  };
  const std::vector<Case> cases = {
      {probe(true, true, true, true), false, true, L{}},  // no ledger: no desktop kind at all
      {probe(true, false, true, true), true, false, L{}},
      {probe(true, true, true, false), true, false, L{"desktop.screen_read"}},
      {probe(true, true, true, true), true, false, L{"desktop.operator", "desktop.screen_read"}},
      {probe(false, false, true, true), true, true, L{"document.ocr"}},
      {ProbeResult{true, true, false, true, true, true, true}, true, true,
       L{"browser.extension", "desktop.operator", "desktop.screen_read", "document.ocr"}},
      {ProbeResult{true, false, true, false, false, false, false}, true, true, L{}},
  };
  for (const auto& c : cases) EXPECT_EQ(capability_list(c.probe, c.ledger, c.grant), c.list);
}

// The loop on a worker whose host answers a scripted probe.
struct LoopFixture {
  test::TempDir dir;
  quorval::test::AsyncRunner runner{2};
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<Worker> worker;
  core::TaskHandle<void> loop;

  LoopFixture() {
    WorkerConfig config;
    config.settings_path = dir.path() / "device-worker.json";
    config.clock = clock;
    worker = Worker::new_worker(host, std::move(config));
    host->probe = ProbeResult{false, false, false, true, true, false, true};
  }
  ~LoopFixture() {
    loop.abort();
    (void)loop.join_blocking(5s);
  }
  void start() { loop = core::spawn(runner.executor(), refresh_capabilities_loop(worker)); }
};

TEST(CapabilityLoop, ProbesOnlyWithACredentialAtOnceEveryFiveSecondsAndOnAWakeUp) {
  LoopFixture f;
  f.start();
  ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
  EXPECT_EQ(f.host->count("probe"), 0u);
  f.clock->advance(5s);
  ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
  EXPECT_EQ(f.host->count("probe"), 0u);

  f.worker->lock_worker()->credential = std::make_shared<const DeviceCredential>(test::test_credential());
  f.worker->capability_wake().notify_one();
  ASSERT_TRUE(test_eventually([&] { return f.host->count("probe") == 1; }));
  Worker::start_worker(f.worker, std::nullopt, nullptr);
  EXPECT_EQ(f.worker->worker_status_snapshot().capabilities, std::vector<std::string>{});
  f.clock->wait_for_sleepers(1, 5s);
  f.clock->advance(5s);
  ASSERT_TRUE(test_eventually([&] { return f.host->count("probe") == 2; }));
}

// Moves the clock to `offset` past a tick of the shared 5 s grid, where a wait of 5 s from now and
// a wait for the next tick differ.
void move_off_the_tick(core::ManualClock& clock, core::Duration offset) {
  core::Duration into = clock.now().time_since_epoch() % core::Duration(5s);
  if (into < core::Duration::zero()) into += 5s;
  clock.advance((offset - into + 5s) % core::Duration(5s));
}

TEST(CapabilityLoop, WakesOnTheWorkersSharedTickThatTheLinksClockCheckUses) {
  LoopFixture f;
  move_off_the_tick(*f.clock, 1700ms);
  f.worker->lock_worker()->credential = std::make_shared<const DeviceCredential>(test::test_credential());
  f.start();
  ASSERT_TRUE(test_eventually([&] { return f.host->count("probe") == 1; }));
  // Not 5 s after the probe but on the grid the link's tick follows (3.3 s from here).
  const core::MonoTime tick = core::next_shared_tick(f.clock->now(), kClockTickPeriod);
  EXPECT_EQ(tick - f.clock->now(), core::Duration(3300ms));
  ASSERT_TRUE(f.clock->wait_for_deadline(tick, 5s));
  f.clock->advance(3300ms);
  ASSERT_TRUE(test_eventually([&] { return f.host->count("probe") == 2; }));
  // A probe that started on a tick waits a whole period for the next.
  EXPECT_TRUE(f.clock->wait_for_deadline(tick + kCapabilityRefreshPeriod, 5s));
}

TEST(CapabilityLoop, APublishedChangeReachesTheStatusAndTwoEqualProbesSendOneFrame) {
  LoopFixture f;
  auto ledger_dir = f.dir.path() / "ledger";
  core::MemoryCredentialStore keys;
  Worker::start_worker(f.worker, test::test_credential(), open_device_ledger(ledger_dir, keys));
  ASSERT_TRUE(f.worker->clear_recovered_entries({1, "dev-1", 30, {}}, Transport::websocket, {}).has_value());
  f.start();
  ASSERT_TRUE(test_eventually([&] { return f.host->count("probe") == 1; }));
  ASSERT_TRUE(test_eventually([&] {
    return f.worker->worker_status_snapshot().capabilities ==
           std::vector<std::string>{"desktop.operator", "desktop.screen_read"};
  }));
  f.clock->wait_for_sleepers(1, 5s);
  f.clock->advance(5s);
  ASSERT_TRUE(test_eventually([&] { return f.host->count("probe") == 2; }));
  f.clock->wait_for_sleepers(1, 5s);
  auto frames = f.worker->take_client_frames();
  std::size_t capability_frames = 0;
  for (const auto& fr : frames) capability_frames += std::holds_alternative<client::Capabilities>(fr);
  EXPECT_EQ(capability_frames, 1u);
}

}  // namespace
}  // namespace quorval::worker
