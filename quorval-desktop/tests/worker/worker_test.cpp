#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/logging_capture.h"
#include "support/eventually.h"
#include "worker/worker.h"
#include "worker/worker_state.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

using test::RecordingHost;

struct WorkerFixture {
  test::TempDir dir;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<Worker> worker;

  explicit WorkerFixture(bool with_path = true) {
    WorkerConfig config;
    config.app_version = "26.1.0";
    config.platform = "linux";
    if (with_path) config.settings_path = dir.path() / "device-worker.json";
    worker = Worker::new_worker(host, std::move(config));
  }
};

TEST(WorkerStatusJson, WritesEveryKeyInOrder) {
  WorkerStatus s;
  EXPECT_EQ(
      status_json(s).value(),
      R"({"state":"signed_out","device_id":null,"user_id":null,"base_url":null,"transport":null,)"
      R"("paused":false,"running":[],"queue":0,"capabilities":[],"extension":"needs_chrome",)"
      R"("last_error":null,"preferences":{"background_mode":true,"autostart":false,"notifications":true,)"
      R"("notification_details":false,"keep_awake":true},"folder_grants":[]})");
  s.state = ConnectionState::online;
  s.device_id = "d";
  s.user_id = "u";
  s.base_url = "https://quorval.ai/";
  s.transport = Transport::long_poll;
  s.running.push_back({"t1", "browser", std::nullopt, "2024-01-01T00:00:00Z"});
  s.running.push_back({"t2", "operator", "Bot", "2024-01-01T00:00:01Z"});
  s.queue = 2;
  s.capabilities = {"browser.extension", "document.ocr"};
  s.extension = "connected";
  s.last_error = "x";
  s.folder_grants.push_back({"fg_1", "Docs"});
  EXPECT_EQ(
      status_json(s).value(),
      R"({"state":"online","device_id":"d","user_id":"u","base_url":"https://quorval.ai/",)"
      R"("transport":"long_poll","paused":false,"running":[{"task_id":"t1","kind":"browser","bot_name":null,)"
      R"("started_at":"2024-01-01T00:00:00Z"},{"task_id":"t2","kind":"operator","bot_name":"Bot",)"
      R"("started_at":"2024-01-01T00:00:01Z"}],"queue":2,"capabilities":["browser.extension","document.ocr"],)"
      R"("extension":"connected","last_error":"x","preferences":{"background_mode":true,"autostart":false,)"
      R"("notifications":true,"notification_details":false,"keep_awake":true},)"
      R"("folder_grants":[{"id":"fg_1","name":"Docs"}]})");
}

TEST(WorkerEventJson, WritesTheKindFirstThenTheVariantKeys) {
  struct Case {
    WorkerEvent event;
    const char* json;
  };
  const Case cases[] = {
      {event::TaskStarted{"t", "operator", std::nullopt},
       R"({"kind":"task_started","task_id":"t","task_kind":"operator","bot_name":null})"},
      {event::TaskFinished{"t", "document_ocr", "B", "uncertain"},
       R"({"kind":"task_finished","task_id":"t","task_kind":"document_ocr","bot_name":"B","outcome":"uncertain"})"},
      {event::ConsentNeeded{"t", "B", "Chart", 90},
       R"({"kind":"consent_needed","task_id":"t","bot_name":"B","app":"Chart","estimate_s":90})"},
      {event::Notify{"T", "b", std::nullopt}, R"({"kind":"notify","title":"T","body":"b","route":null})"},
      {event::Stopped{"tray"}, R"({"kind":"stopped","source":"tray"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json(c.event).value(), c.json);
}

TEST(WorkerStatusRule, StateFollowsCredentialPauseAndTransport) {
  WorkerFixture f;
  auto state = [&] { return f.worker->worker_status_snapshot().state; };
  f.worker->set_paused(true);
  EXPECT_EQ(state(), ConnectionState::signed_out);
  EXPECT_TRUE(f.worker->worker_status_snapshot().paused);
  Worker::start_worker(f.worker, test::test_credential(), nullptr);
  EXPECT_EQ(state(), ConnectionState::paused);
  f.worker->set_paused(false);
  EXPECT_EQ(state(), ConnectionState::offline);
  f.worker->set_connecting();
  EXPECT_EQ(state(), ConnectionState::connecting);
  ASSERT_TRUE(f.worker->clear_recovered_entries({1, "dev-1", 30, {}}, Transport::websocket, {}).has_value());
  EXPECT_EQ(state(), ConnectionState::online);
  f.worker->set_link_state("The service is unavailable.");
  auto s = f.worker->worker_status_snapshot();
  EXPECT_EQ(s.state, ConnectionState::offline);
  EXPECT_EQ(s.last_error, "The service is unavailable.");
}

TEST(WorkerStatusRule, RunningIsSortedByStartThenIdAndKeepAwakeCountsOnlyTasks) {
  WorkerFixture f;
  Worker::start_worker(f.worker, test::test_credential(), nullptr);
  {
    auto g = f.worker->lock_worker();
    g->relay_sessions.emplace("s-1", RelaySession{"2024-01-01T00:00:00Z", std::nullopt, core::StatusValue{}});
  }
  f.worker->publish_status_if_changed();
  EXPECT_EQ(f.host->keep_awake.back(), false);
  {
    auto g = f.worker->lock_worker();
    g->running.emplace("t-b", RunningEntry{"2024-01-01T00:00:05Z", "B", std::make_shared<TaskControl>(),
                                           TaskKind::document_ocr});
    g->running.emplace("t-a", RunningEntry{"2024-01-01T00:00:05Z", std::nullopt,
                                           std::make_shared<TaskControl>(), TaskKind::operator_});
  }
  f.worker->publish_status_if_changed();
  auto s = f.host->statuses.back();
  ASSERT_EQ(s.running.size(), 3u);
  EXPECT_EQ(s.running[0].task_id, "s-1");
  EXPECT_EQ(s.running[1].task_id, "t-a");
  EXPECT_EQ(s.running[2].task_id, "t-b");
  EXPECT_EQ(f.host->keep_awake.back(), true);
  // Nothing changed: nothing is published, keep-awake is not touched.
  auto calls = f.host->calls.size();
  f.worker->publish_status_if_changed();
  EXPECT_EQ(f.host->calls.size(), calls);
  EXPECT_EQ(f.host->calls[calls - 2], "keep_awake:on");
  EXPECT_EQ(f.host->calls[calls - 1], "publish");
}

// Publication is one publisher at a time: however changes race, the last status the host saw is the
// worker's current one, and keep-awake ends on the decision that belongs to it.
TEST(WorkerStatusRule, ConcurrentChangesEndOnTheNewestStatus) {
  WorkerFixture f(false);
  Worker::start_worker(f.worker, test::test_credential(), nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        {
          auto g = f.worker->lock_worker();
          std::string id = "t" + std::to_string(t);
          if (g->running.contains(id)) {
            g->running.erase(id);
          } else {
            g->running.emplace(
                id, RunningEntry{"x", std::nullopt, std::make_shared<TaskControl>(), TaskKind::operator_});
          }
        }
        f.worker->publish_status_if_changed();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::lock_guard lock(f.host->mutex);
  EXPECT_EQ(f.host->statuses.back(), f.worker->worker_status_snapshot());
  EXPECT_EQ(f.host->keep_awake.back(), !f.host->statuses.back().running.empty());
}

// The login manager takes its time over the sleep lock: the hold waits until a status with the
// running task was published (or the suite's deadline), and says which came first.
class SlowKeepAwakeHost : public RecordingHost {
 public:
  void publish_status(const WorkerStatus& status) override {
    RecordingHost::publish_status(status);
    cv.notify_all();
  }
  void set_keep_awake(bool on) override {
    RecordingHost::set_keep_awake(on);
    std::unique_lock lock(mutex);
    if (!on) return;
    const bool published = cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(statuses.begin(), statuses.end(), [](const auto& s) { return !s.running.empty(); });
    });
    calls.push_back(published ? "keep_awake:held after the status" : "keep_awake:held before the status");
  }
  std::condition_variable cv;
};

TEST(WorkerStatusRule, AKeepAwakeHoldThatWaitsDoesNotHoldTheStatusBack) {
  core::BlockingPool pool(2);
  auto host = std::make_shared<SlowKeepAwakeHost>();
  WorkerConfig config;
  config.blocking = &pool;
  auto worker = Worker::new_worker(host, std::move(config));
  Worker::start_worker(worker, test::test_credential(), nullptr);
  {
    auto g = worker->lock_worker();
    g->running.emplace("t-1",
                       RunningEntry{"x", std::nullopt, std::make_shared<TaskControl>(), TaskKind::operator_});
  }
  worker->publish_status_if_changed();
  ASSERT_TRUE(quorval::testing::eventually([&] {
    return host->count("keep_awake:held after the status") == 1;
  })) << "the status waited for the hold";
  // A change while a hold is applied is applied after it: keep-awake ends on the newest status.
  worker->lock_worker()->running.clear();
  worker->publish_status_if_changed();
  EXPECT_TRUE(quorval::testing::eventually([&] {
    std::lock_guard lock(host->mutex);
    return !host->keep_awake.back();
  }));
  EXPECT_EQ(host->count("keep_awake:held before the status"), 0u);
}

TEST(WorkerCapabilities, FollowProbeLedgerAndGrantsAndQueueAFrameOnlyWhileOnline) {
  WorkerFixture f;
  ProbeResult all{true, true, false, true, true, true, true};
  f.worker->store_probe_and_refresh(all);
  EXPECT_EQ(f.worker->worker_status_snapshot().capabilities, std::vector<std::string>{"browser.extension"});
  EXPECT_TRUE(f.worker->take_client_frames().empty());
  ProbeResult unsupported{true, false, false, false, false, false, false};
  f.worker->store_probe_and_refresh(unsupported);
  auto s = f.worker->worker_status_snapshot();
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_EQ(s.extension, "unsupported");
  ProbeResult recording{false, false, true, false, false, false, false};
  f.worker->store_probe_and_refresh(recording);
  EXPECT_EQ(f.worker->worker_status_snapshot().extension, "recording");
  EXPECT_EQ(capability_list(all, true, false),
            (std::vector<std::string>{"browser.extension", "desktop.operator", "desktop.screen_read"}));
  EXPECT_EQ(capability_list(all, true, true),
            (std::vector<std::string>{"browser.extension", "desktop.operator", "desktop.screen_read",
                                      "document.ocr"}));
}

TEST(WorkerFrames, TaskAvailableCancelDetachAndRevoked) {
  WorkerFixture f;
  Worker::start_worker(f.worker, test::test_credential(), nullptr);
  EXPECT_EQ(f.worker->apply_server_frame(frame::TaskAvailable{{"document_ocr", "document_ocr", "printer"}}),
            255);
  EXPECT_EQ(f.worker->worker_status_snapshot().queue, 1u);
  auto control = std::make_shared<TaskControl>();
  core::watch_set_once(control->stop_state, static_cast<std::uint8_t>(LeaseSignal::lease_lost));
  RelaySession session{"x", std::nullopt, core::StatusValue{0}};
  auto stop = session.stop;
  {
    auto g = f.worker->lock_worker();
    g->running.emplace("t1", RunningEntry{"x", std::nullopt, control, TaskKind::operator_});
    g->relay_sessions.emplace("s1", std::move(session));
  }
  EXPECT_EQ(f.worker->apply_server_frame(frame::Cancel{"t1"}), 255);
  EXPECT_EQ(control->stop_state.get(), static_cast<std::uint8_t>(LeaseSignal::lease_lost));
  EXPECT_TRUE(control->cancel_flag->load());
  EXPECT_EQ(f.worker->apply_server_frame(frame::Cancel{"unknown"}), 255);
  EXPECT_EQ(f.worker->apply_server_frame(frame::Detach{"unknown"}), 255);
  EXPECT_EQ(stop.get(), 0);
  EXPECT_EQ(f.worker->apply_server_frame(frame::Detach{"s1"}), 255);
  EXPECT_EQ(stop.get(), 2);
  EXPECT_EQ(f.worker->apply_server_frame(frame::Revoked{}), 2);
  EXPECT_NE(f.worker->credential(), nullptr);
}

TEST(WorkerFrames, NotifyShowsOncePerKeyWithinThirtySeconds) {
  WorkerFixture f;
  NotifyFrame n{"  Lab   results\tready ", "Body text", "/inbox", "bot-1"};
  f.worker->apply_server_frame(n);
  f.worker->apply_server_frame(n);
  std::lock_guard lock(f.host->mutex);
  EXPECT_EQ(f.host->events.size(), 2u);
  EXPECT_EQ(std::get<event::Notify>(f.host->events[0]),
            (event::Notify{"Lab results ready", "Body text", "/inbox"}));
  ASSERT_EQ(f.host->notices.size(), 1u);
  // Without details the body is the fixed sentence.
  EXPECT_EQ(f.host->notices[0], (Notice{"Lab results ready", "Open Quorval to see the details.", "/inbox"}));
  EXPECT_FALSE(format_notification("   ", "b", std::nullopt, true).has_value());
  EXPECT_FALSE(format_notification("t", "b", "//evil", true)->route.has_value());
  EXPECT_EQ(format_notification(std::string(81, 'a'), "", std::nullopt, true)->title,
            std::string(79, 'a') + "\u2026");
}

// The recovery rule: the tasks found in the ledger at start are settled by the welcome of a hello
// that listed them; the others wait for the next hello.
TEST(WorkerRecovery, WelcomeSettlesOnlyTheTasksTheHelloListed) {
  WorkerFixture f;
  auto ledger = ledger_schema(f.dir.path() / kLedgerFileName, LedgerKey{}).value();
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "X", "operator", TaskPhase::dispatched).has_value());
  ASSERT_TRUE(Worker::start_worker(f.worker, test::test_credential(), ledger));
  EXPECT_FALSE(Worker::start_worker(f.worker, std::nullopt, nullptr));
  auto hello = f.worker->hello_snapshot();
  ASSERT_EQ(hello.state.recovering, (std::vector<RecoveringEntry>{{"X", TaskPhase::dispatched}}));
  EXPECT_EQ(hello.app_version, "26.1.0");
  // A task recorded after the hello was built (its row is in the ledger and in the list) stays.
  {
    auto g = f.worker->lock_worker();
    g->recovering.push_back({"Y", "document_ocr", TaskPhase::claimed});
  }
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "Y", "document_ocr", TaskPhase::claimed).has_value());
  EXPECT_EQ(
      f.worker->clear_recovered_entries({2, "dev-1", 30, {}}, Transport::websocket, hello.state.recovering)
          .error(),
      LinkEndReason::upgrade_required);
  EXPECT_EQ(
      f.worker->clear_recovered_entries({1, "dev-2", 30, {}}, Transport::websocket, hello.state.recovering)
          .error(),
      LinkEndReason::unauthorized);
  auto interval =
      f.worker->clear_recovered_entries({1, "dev-1", 1, {}}, Transport::websocket, hello.state.recovering);
  EXPECT_EQ(interval.value(), std::chrono::seconds(5));
  {
    std::lock_guard lock(f.host->mutex);
    ASSERT_EQ(f.host->events.size(), 1u);
    EXPECT_EQ(std::get<event::TaskFinished>(f.host->events[0]),
              (event::TaskFinished{"X", "operator", std::nullopt, "uncertain"}));
  }
  EXPECT_EQ(load_ledger(*ledger).value(), (std::vector<Sealed>{{"Y", "document_ocr", TaskPhase::claimed}}));
  auto next = f.worker->hello_snapshot();
  EXPECT_EQ(next.state.recovering, (std::vector<RecoveringEntry>{{"Y", TaskPhase::claimed}}));
  EXPECT_EQ(
      f.worker->clear_recovered_entries({1, "dev-1", 10000, {}}, Transport::long_poll, next.state.recovering)
          .value(),
      std::chrono::seconds(300));
  EXPECT_TRUE(f.worker->hello_snapshot().state.recovering.empty());
}

TEST(WorkerFrames, LinkStateKeepsOnlyEventFramesAndRequeueKeepsTheirOrder) {
  WorkerFixture f;
  f.worker->push_client_frame(client::Event{"C", "desktop"});
  f.worker->requeue_client_frames(
      {client::Hb{}, client::Event{"A", "x"}, client::Capabilities{}, client::Event{"B", "x"}});
  f.worker->push_client_frame(client::Hb{});
  f.worker->set_link_state(std::nullopt);
  auto frames = f.worker->take_client_frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(std::get<client::Event>(frames[0]).name, "A");
  EXPECT_EQ(std::get<client::Event>(frames[1]).name, "B");
  EXPECT_EQ(std::get<client::Event>(frames[2]).name, "C");
}

class HomeFolder {
 public:
  explicit HomeFolder(const std::filesystem::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeFolder() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(WorkerGrants, RefuseRootHomeFilesAndMissingFoldersAndKeepOneGrantPerFolder) {
  WorkerFixture f;
  auto home = f.dir.path() / "home";
  std::filesystem::create_directories(home / "Scans");
  std::filesystem::create_directory_symlink(home / "Scans", f.dir.path() / "scans-link");
  std::filesystem::create_directory_symlink(home, f.dir.path() / "home-link");
  std::ofstream(home / "file.txt") << "x";
  HomeFolder env(f.dir.path() / "home-link");

  EXPECT_EQ(f.worker->grant_folder("/").error(), kFolderTooBroad);
  EXPECT_EQ(f.worker->grant_folder(home).error(), kFolderTooBroad);
  EXPECT_EQ(f.worker->grant_folder(f.dir.path() / "home-link").error(), kFolderTooBroad);
  EXPECT_EQ(f.worker->grant_folder(home / "file.txt").error(), kFolderNotDirectory);
  EXPECT_EQ(f.worker->grant_folder(home / "missing").error(), kFolderUnavailable);

  auto first = f.worker->grant_folder(home / "Scans").value();
  EXPECT_EQ(first.name, "Scans");
  EXPECT_TRUE(first.id.starts_with("fg_"));
  EXPECT_EQ(first.id.size(), 19u);
  auto again = f.worker->grant_folder(f.dir.path() / "scans-link" / ".." / "Scans");
  EXPECT_EQ(again.value(), first);
  EXPECT_EQ(f.worker->grant_folder(f.dir.path() / "scans-link").value(), first);
  auto stored = load_settings(f.dir.path() / "device-worker.json");
  ASSERT_EQ(stored.folder_grants.size(), 1u);
  EXPECT_EQ(stored.folder_grants[0].path, std::filesystem::canonical(home / "Scans").string());

  for (int i = 1; i < 20; ++i) {
    std::filesystem::create_directories(home / ("d" + std::to_string(i)));
    ASSERT_TRUE(f.worker->grant_folder(home / ("d" + std::to_string(i))).has_value());
  }
  std::filesystem::create_directories(home / "d20");
  EXPECT_EQ(f.worker->grant_folder(home / "d20").error(), kFolderLimit);
  EXPECT_EQ(f.worker->grant_folder(home / "Scans").value(), first);

  auto before = f.worker->worker_status_snapshot();
  EXPECT_EQ(f.worker->revoke_folder("fg_unknown").value(), before);
  auto after = f.worker->revoke_folder(first.id).value();
  EXPECT_EQ(after.folder_grants.size(), 19u);
  EXPECT_EQ(load_settings(f.dir.path() / "device-worker.json").folder_grants.size(), 19u);
}

TEST(WorkerConsent, AnswersReachTheWaiterOnceAndEmergencyStopDenies) {
  WorkerFixture f;
  auto rx = f.worker->ask_consent("t1");
  EXPECT_TRUE(f.worker->answer_consent("t1", true).has_value());
  EXPECT_EQ(rx.try_receive().value(), true);
  EXPECT_EQ(f.worker->answer_consent("t1", true).error(), kNoConsentWaiter);
  { auto gone = f.worker->ask_consent("t2"); }
  EXPECT_EQ(f.worker->answer_consent("t2", false).error(), kConsentWaiterGone);

  auto waiting = f.worker->ask_consent("t3");
  auto control = std::make_shared<TaskControl>();
  auto earlier = std::make_shared<TaskControl>();
  core::watch_set_once(earlier->stop_state, static_cast<std::uint8_t>(LeaseSignal::lease_lost));
  RelaySession session{"x", std::nullopt, core::StatusValue{0}};
  auto stop = session.stop;
  {
    auto g = f.worker->lock_worker();
    g->running.emplace("t3", RunningEntry{"x", std::nullopt, control, TaskKind::operator_});
    g->running.emplace("t4", RunningEntry{"x", std::nullopt, earlier, TaskKind::screen_read});
    g->relay_sessions.emplace("s", std::move(session));
    g->draining = true;
  }
  f.worker->cancel_all_tasks(LeaseSignal::stopped_by_user);
  f.worker->set_paused(true);
  EXPECT_EQ(waiting.try_receive().value(), false);
  EXPECT_EQ(control->stop_state.get(), static_cast<std::uint8_t>(LeaseSignal::stopped_by_user));
  EXPECT_EQ(earlier->stop_state.get(), static_cast<std::uint8_t>(LeaseSignal::lease_lost));
  EXPECT_TRUE(earlier->cancel_flag->load());
  EXPECT_EQ(stop.get(), 2);
  EXPECT_TRUE(load_settings(f.dir.path() / "device-worker.json").paused);
  f.worker->set_paused(false);
  EXPECT_FALSE(f.worker->lock_worker()->draining);
}

TEST(WorkerStateCell, IsFilledOnce) {
  WorkerState state;
  EXPECT_EQ(state.worker(), nullptr);
  WorkerFixture a, b;
  EXPECT_TRUE(state.cell.set(a.worker));
  EXPECT_FALSE(state.cell.set(b.worker));
  EXPECT_EQ(state.worker(), a.worker);
}

TEST(ExtensionStopHook, DoesNothingOnceTheWorkerIsGone) {
  std::optional<Worker::ExtensionStopHook> hook;
  {
    WorkerFixture f;
    hook.emplace(f.worker->extension_stop_hook());
  }
  (*hook)();
}

}  // namespace
}  // namespace quorval::worker
