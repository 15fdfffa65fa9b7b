// Halting device work: the emergency stop and its sources, the service's control words, the drain,
// sign-out, and the control and credential commands on a real worker.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/credential_store_memory.h"
#include "core/json_reader.h"
#include "core/logging_capture.h"
#include "core/runtime.h"
#include "core/sealed_token.h"
#include "support/async_runner.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/small_filesystem.h"
#include "worker/worker.h"
#include "worker/worker_commands.h"
#include "worker/worker_state.h"
#include "worker_fixtures.h"
#include "worker_setup.h"

namespace quorval::worker {
namespace {

using namespace std::chrono_literals;
using test::RecordingHost;

using quorval::testing::eventually;

std::uint8_t reason(LeaseSignal s) {
  return static_cast<std::uint8_t>(s);
}

// A recording host whose ledger opens as the program's does, from a folder and the keystore.
struct CheckedLedgerHost : RecordingHost {
  CheckedLedgerHost(std::filesystem::path folder, std::shared_ptr<core::MemoryCredentialStore> keystore)
      : folder(std::move(folder)), keystore(std::move(keystore)) {}
  std::expected<std::shared_ptr<DeviceLedger>, LedgerOpenError> open_ledger_checked() override {
    return open_device_ledger_checked(folder, *keystore);
  }
  std::filesystem::path folder;
  std::shared_ptr<core::MemoryCredentialStore> keystore;
};

// A worker on a manual clock with a real settings file, an in-memory OS credential store and an
// executor for what it spawns.
struct ControlFixture {
  test::TempDir dir;
  quorval::test::AsyncRunner runner{2};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<core::MemoryCredentialStore> keystore = std::make_shared<core::MemoryCredentialStore>();
  std::shared_ptr<Worker> worker;
  WorkerState state;

  ControlFixture() {
    WorkerConfig config;
    config.app_version = "26.1.0";
    config.platform = "linux";
    config.settings_path = settings_path();
    config.credential_store = std::make_shared<KeystoreCredentialStore>(keystore);
    config.clock = clock;
    config.executor = runner.executor();
    worker = Worker::new_worker(host, std::move(config));
    state.cell.set(worker);
  }

  std::filesystem::path settings_path() const { return dir.path() / "device-worker.json"; }

  std::shared_ptr<DeviceLedger> open_ledger() {
    auto key = core::journal_key(*keystore, dir.path());
    return ledger_schema(dir.path() / "device-ledger.sqlite3", *key).value();
  }

  std::shared_ptr<TaskControl> add_task(const std::string& id, TaskKind kind) {
    auto control = std::make_shared<TaskControl>();
    {
      auto g = worker->lock_worker();
      g->running.emplace(id, RunningEntry{"2026-12-15T08:00:00Z", std::nullopt, control, kind});
    }
    worker->publish_status_if_changed();
    return control;
  }
  void finish_task(const std::string& id) {
    worker->lock_worker()->running.erase(id);
    worker->task_finished().notify_waiters();
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runner.run(std::move(op));
  }
  std::vector<ClientFrame> frames() { return worker->take_client_frames(); }
  std::vector<WorkerEvent> events() {
    std::lock_guard lock(host->mutex);
    return host->events;
  }
};

std::vector<client::Event> stop_frames(const std::vector<ClientFrame>& frames) {
  std::vector<client::Event> out;
  for (const auto& f : frames) {
    if (const auto* e = std::get_if<client::Event>(&f)) out.push_back(*e);
  }
  return out;
}

std::string answer_state(const core::CommandResult& r) {
  if (!r) return "error: " + r.error();
  auto v = core::parse_json(r->json);
  return v->find("state")->as_string();
}

TEST(EmergencyStop, PausesStopsEveryTaskAndTellsTheServiceUnlessItAskedItself) {
  struct Case {
    std::string source;
    bool frame;
  };
  for (const auto& c :
       {Case{"desktop", true}, Case{"tray", true}, Case{"chrome", true}, Case{"server", false}}) {
    SCOPED_TRACE(c.source);
    ControlFixture f;
    Worker::start_worker(f.worker, test::test_credential(), nullptr);
    auto a = f.add_task("t-1", TaskKind::operator_);
    auto b = f.add_task("t-2", TaskKind::document_ocr);
    f.run(f.worker->emergency_stop(c.source));

    EXPECT_TRUE(load_settings(f.settings_path()).paused);
    EXPECT_TRUE(f.worker->worker_status_snapshot().paused);
    for (const auto& t : {a, b}) {
      EXPECT_EQ(t->stop_state.get(), reason(LeaseSignal::stopped_by_user));
      EXPECT_TRUE(t->cancel_flag->load());
    }
    auto sent = stop_frames(f.frames());
    if (c.frame) {
      EXPECT_EQ(sent, (std::vector<client::Event>{{"stop_all", c.source}}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(f.events(), (std::vector<WorkerEvent>{event::Stopped{c.source}}));
    // Browser work and the operator are stopped before anyone is told.
    std::lock_guard lock(f.host->mutex);
    auto stop_at = std::find(f.host->calls.begin(), f.host->calls.end(), "stop_browser");
    auto told_at = std::find(f.host->calls.begin(), f.host->calls.end(), "event");
    EXPECT_LT(stop_at, told_at);
  }
}

TEST(EmergencyStop, WithNothingRunningStillPausesTellsAndKeepsAnEarlierStopReason) {
  ControlFixture f;
  f.run(f.worker->emergency_stop("desktop"));
  EXPECT_TRUE(f.worker->worker_status_snapshot().paused);
  EXPECT_EQ(stop_frames(f.frames()).size(), 1u);
  EXPECT_EQ(f.events().size(), 1u);

  auto t = f.add_task("t-1", TaskKind::screen_read);
  core::watch_set_once(t->stop_state, reason(LeaseSignal::shutdown));
  f.run(f.worker->emergency_stop("tray"));
  EXPECT_EQ(t->stop_state.get(), reason(LeaseSignal::shutdown));
}

TEST(EmergencyStop, TheExtensionHookStopsWithTheSourceChrome) {
  ControlFixture f;
  auto t = f.add_task("t-1", TaskKind::operator_);
  f.worker->extension_stop_hook()();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.host->mutex);
    return !f.host->events.empty();
  }));
  EXPECT_EQ(f.events(), (std::vector<WorkerEvent>{event::Stopped{"chrome"}}));
  EXPECT_EQ(stop_frames(f.frames()), (std::vector<client::Event>{{"stop_all", "chrome"}}));
  EXPECT_EQ(t->stop_state.get(), reason(LeaseSignal::stopped_by_user));
}

TEST(ServerControl, ActsOnlyOnTheThreeExactWords) {
  struct Case {
    std::string action;
    bool paused;
    bool stopped;
  };
  const Case cases[] = {{"pause", true, false}, {"stop", true, true},      {"Pause", false, false},
                        {"STOP", false, false}, {"resume ", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ControlFixture f;
    auto t = f.add_task("t-1", TaskKind::operator_);
    f.run(f.worker->apply_server_control(c.action));
    EXPECT_EQ(f.worker->worker_status_snapshot().paused, c.paused);
    EXPECT_EQ(t->cancel_flag->load(), c.stopped);
    EXPECT_TRUE(stop_frames(f.frames()).empty());
    if (c.stopped) {
      EXPECT_EQ(f.events(), (std::vector<WorkerEvent>{event::Stopped{"server"}}));
    }
  }
  ControlFixture f;
  f.run(f.worker->drain_worker(0ms));
  f.run(f.worker->apply_server_control("pause"));
  f.run(f.worker->apply_server_control("resume"));
  auto g = f.worker->lock_worker();
  EXPECT_FALSE(g->paused);
  EXPECT_FALSE(g->draining);
}

TEST(Drain, ATaskThatFinishesInTimeMakesItTrueAndTheFlagStays) {
  ControlFixture f;
  f.add_task("t-1", TaskKind::document_ocr);
  auto done = f.runner.start(f.worker->drain_worker(10s));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
  f.finish_task("t-1");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(f.worker->lock_worker()->draining);
}

TEST(Drain, AStuckTaskIsStoppedAsShutdownAtTheLimitAndItReportsFalse) {
  ControlFixture f;
  auto t = f.add_task("t-1", TaskKind::operator_);
  auto done = f.runner.start(f.worker->drain_worker(10s));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
  f.clock->advance(9s);
  EXPECT_FALSE(t->cancel_flag->load());
  f.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return t->cancel_flag->load(); }));
  EXPECT_EQ(t->stop_state.get(), reason(LeaseSignal::shutdown));
  // Then at most 5 s more for it to wind up.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
  EXPECT_NE(done.wait_for(20ms), std::future_status::ready);
  f.clock->advance(5s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST(Drain, ARelaySessionCountsAsWorkAndALimitOfZeroStopsAtOnce) {
  ControlFixture f;
  RelaySession session{"2026-12-15T08:00:00Z", std::nullopt, core::StatusValue{1}};
  auto stop = session.stop;
  f.worker->lock_worker()->relay_sessions.emplace("s-1", std::move(session));
  auto done = f.runner.start(f.worker->drain_worker(0ms));
  ASSERT_TRUE(eventually([&] { return stop.get() == 2; }));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
  f.worker->lock_worker()->relay_sessions.clear();
  f.worker->task_finished().notify_waiters();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST(WorkControlCommands, AnswerSnapshotsAfterTheirAction) {
  ControlFixture f;
  Worker::start_worker(f.worker, test::test_credential(), nullptr);
  EXPECT_EQ(answer_state(f.run(worker_pause(f.state))), "paused");
  EXPECT_TRUE(load_settings(f.settings_path()).paused);
  EXPECT_EQ(answer_state(f.run(worker_status(f.state))), "paused");
  EXPECT_EQ(answer_state(f.run(worker_drain(f.state, 5000))), "paused");
  EXPECT_TRUE(f.worker->lock_worker()->draining);
  EXPECT_EQ(answer_state(f.run(worker_resume(f.state))), "offline");
  EXPECT_FALSE(f.worker->lock_worker()->draining);
  EXPECT_FALSE(load_settings(f.settings_path()).paused);

  auto stopped = f.run(worker_emergency_stop(f.state));
  EXPECT_EQ(answer_state(stopped), "paused");
  EXPECT_EQ(f.events(), (std::vector<WorkerEvent>{event::Stopped{"desktop"}}));
  EXPECT_EQ(stop_frames(f.frames()), (std::vector<client::Event>{{"stop_all", "desktop"}}));
}

TEST(WorkControlCommands, DrainWaitsAtMostTwoMinutes) {
  ControlFixture f;
  auto t = f.add_task("t-1", TaskKind::operator_);
  auto done = f.runner.start(worker_drain(f.state, 600000));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
  f.clock->advance(119s);
  EXPECT_FALSE(t->cancel_flag->load());
  f.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return t->cancel_flag->load(); }));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
  f.clock->advance(5s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
}

TEST(WorkControlCommands, AnEmptyCellAnswersStillStartingAndChangesNothing) {
  WorkerState empty;
  quorval::test::AsyncRunner runner;
  for (auto* r : {&worker_status, &worker_pause, &worker_resume, &worker_emergency_stop, &worker_sign_out}) {
    EXPECT_EQ(runner.run((*r)(empty)).error(), kWorkerStarting);
  }
  EXPECT_EQ(runner.run(worker_drain(empty, 0)).error(), kWorkerStarting);
  EXPECT_EQ(runner.run(worker_set_credential(empty, "https://quorval.ai", "d", test::kToken, "u")).error(),
            kWorkerStarting);
}

TEST(SignOut, StopsTasksAsSignedOutClearsTheLedgerAndForgetsTheCredential) {
  ControlFixture f;
  auto ledger = f.open_ledger();
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "t-old", "operator", TaskPhase::dispatched));
  ASSERT_TRUE(f.keystore->set(kDeviceCredentialService, kDeviceCredentialAccount, "{}"));
  Worker::start_worker(f.worker, test::test_credential(), ledger);
  f.worker->set_link_state("The service is unavailable.");
  auto t = f.add_task("t-1", TaskKind::document_ocr);
  // The task winds up once it is told to stop.
  std::thread task([&] {
    if (eventually([&] { return t->cancel_flag->load(); })) f.finish_task("t-1");
  });
  f.worker->push_client_frame(client::Event{"stop_all", "tray"});
  auto generation = f.worker->worker_generation().current();

  auto answer = f.run(worker_sign_out(f.state));
  task.join();
  EXPECT_EQ(answer_state(answer), "signed_out");
  EXPECT_EQ(t->stop_state.get(), reason(LeaseSignal::signed_out));
  EXPECT_TRUE(load_ledger(*ledger)->empty());
  EXPECT_EQ(f.keystore->size(), 1u);  // only the sealing key stays
  EXPECT_TRUE(f.frames().empty());
  EXPECT_GT(f.worker->worker_generation().current(), generation);
  auto s = f.worker->worker_status_snapshot();
  EXPECT_FALSE(s.device_id);
  EXPECT_FALSE(s.last_error);
}

// While a sign-out waits for running work, the removal is already on disk and no work is taken: a
// program killed during the wait starts signed out, and nothing new runs under the old credential.
TEST(SignOut, TheRemovalIsOnDiskAndNoWorkIsTakenBeforeItWaitsForRunningWork) {
  ControlFixture f;
  ASSERT_TRUE(f.keystore->set(kDeviceCredentialService, kDeviceCredentialAccount, "{}"));
  Worker::start_worker(f.worker, test::test_credential(), nullptr);
  auto t = f.add_task("t-1", TaskKind::document_ocr);
  bool marked = false;
  bool admitting = true;
  std::thread task([&] {
    if (!eventually([&] { return t->cancel_flag->load(); })) return;
    marked = load_settings(f.settings_path()).credential_removal_pending;
    admitting = f.worker->lock_worker()->signing_out == false;
    f.finish_task("t-1");
  });
  auto answer = f.run(worker_sign_out(f.state));
  task.join();
  EXPECT_EQ(answer_state(answer), "signed_out");
  EXPECT_TRUE(marked) << "the removal mark is saved before the wait";
  EXPECT_FALSE(admitting) << "no work is taken while the sign-out waits";
  EXPECT_FALSE(load_settings(f.settings_path()).credential_removal_pending) << "cleared once removed";
  EXPECT_FALSE(f.worker->lock_worker()->signing_out);
}

TEST(SignOut, WithoutACredentialSucceedsSilentlyAndRevocationKeepsItsReason) {
  ControlFixture f;
  core::LogCapture log("quorval_desktop_lib::worker");
  EXPECT_EQ(answer_state(f.run(worker_sign_out(f.state))), "signed_out");
  EXPECT_TRUE(log.lines().empty());

  Worker::start_worker(f.worker, test::test_credential(), nullptr);
  f.run(f.worker->remove_device_credential("This computer was removed from your Quorval account."));
  EXPECT_EQ(f.worker->worker_status_snapshot().last_error,
            "This computer was removed from your Quorval account.");
}

TEST(SignOut, AKeyringThatKeepsTheCredentialFailsTheCommandAndTheNextStartRemovesIt) {
  struct Case {
    const char* name;
    bool second_removal_fails;
  };
  for (const auto& c : {Case{"the keyring lets go at the next start", false},
                        Case{"the keyring still refuses at the next start", true}}) {
    SCOPED_TRACE(c.name);
    ControlFixture f;
    auto credentials = std::make_shared<KeystoreCredentialStore>(f.keystore);
    ASSERT_TRUE(credentials->store_device_credential(test::test_credential()));
    Worker::start_worker(f.worker, test::test_credential(), nullptr);
    core::LogCapture log("quorval_desktop_lib::worker");
    f.keystore->fail_next(core::MemoryCredentialStore::Op::remove,
                          {core::CredentialError::Kind::failed, "the keyring is locked"});
    auto answer = f.run(worker_sign_out(f.state));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Signed out, but the device credential could not be removed from this computer's keyring; "
              "Quorval will remove it the next time it starts.");
    EXPECT_TRUE(
        log.contains("device credential could not be removed: failed to remove the device credential: "
                     "the keyring is locked"));
    // Signed out for this run all the same, while the keyring still holds the credential.
    EXPECT_FALSE(f.worker->worker_status_snapshot().device_id);
    EXPECT_FALSE(f.worker->credential());
    EXPECT_TRUE(credentials->read_device_credential().value());
    EXPECT_TRUE(load_settings(f.settings_path()).credential_removal_pending);

    // The next start: the removal comes before any read of the credential.
    WorkerConfig config;
    config.settings_path = f.settings_path();
    config.credential_store = credentials;
    config.clock = f.clock;
    auto next = Worker::new_worker(std::make_shared<RecordingHost>(), std::move(config));
    if (c.second_removal_fails) {
      f.keystore->fail_next(core::MemoryCredentialStore::Op::remove,
                            {core::CredentialError::Kind::failed, "the keyring is locked"});
    }
    const auto reads = f.keystore->calls(core::MemoryCredentialStore::Op::get);
    f.run(worker_startup(credentials, next));
    EXPECT_EQ(f.keystore->calls(core::MemoryCredentialStore::Op::get), reads);
    EXPECT_FALSE(next->is_started());
    EXPECT_FALSE(next->credential());
    EXPECT_EQ(credentials->read_device_credential().value().has_value(), c.second_removal_fails);
    EXPECT_EQ(load_settings(f.settings_path()).credential_removal_pending, c.second_removal_fails);
  }
}

// A keyring locked with the credential inside: the sign-out's removal is not done and says so, the
// credential is left as it was, and once the keyring is unlocked the next start removes it.
TEST(SignOut, ALockedKeyringIsTheRefusedRemovalPath) {
  ControlFixture f;
  auto credentials = std::make_shared<KeystoreCredentialStore>(f.keystore);
  ASSERT_TRUE(credentials->store_device_credential(test::test_credential()));
  Worker::start_worker(f.worker, test::test_credential(), nullptr);
  f.keystore->set_locked(true);
  auto answer = f.run(worker_sign_out(f.state));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kCredentialKept);
  EXPECT_TRUE(load_settings(f.settings_path()).credential_removal_pending);
  f.keystore->set_locked(false);
  EXPECT_TRUE(credentials->read_device_credential().value()) << "the locked keyring kept it";

  WorkerConfig config;
  config.settings_path = f.settings_path();
  config.credential_store = credentials;
  config.clock = f.clock;
  auto next = Worker::new_worker(std::make_shared<RecordingHost>(), std::move(config));
  f.run(worker_startup(credentials, next));
  EXPECT_FALSE(credentials->read_device_credential().value());
  EXPECT_FALSE(load_settings(f.settings_path()).credential_removal_pending);
}

// A start while the keyring is locked (the credential, or only the ledger's key, out of reach): device
// work stays off with one sentence, no key is made, and it starts by itself once the keyring opens.
TEST(StartUp, ALockedKeyringKeepsDeviceWorkWaitingUntilItIsUnlocked) {
  struct Case {
    const char* name;
    bool key_missing_with_rows;  // the key is gone while the ledger holds a sealed row
  };
  for (const auto& c : {Case{"locked keyring", false}, Case{"key missing, sealed rows kept", true}}) {
    SCOPED_TRACE(c.name);
    ControlFixture f;
    auto credentials = std::make_shared<KeystoreCredentialStore>(f.keystore);
    ASSERT_TRUE(credentials->store_device_credential(test::test_credential()));
    auto host = std::make_shared<CheckedLedgerHost>(f.dir.path(), f.keystore);
    std::string key_text;
    if (c.key_missing_with_rows) {
      auto ledger = open_device_ledger(f.dir.path(), *f.keystore);
      ASSERT_TRUE(ledger);
      ASSERT_TRUE(upsert_ledger_entry(*ledger, "task-1", "operator", TaskPhase::claimed));
      ledger.reset();
      key_text = f.keystore->get(core::kJournalKeyService, core::kJournalKeyAccount).value().value();
      ASSERT_TRUE(f.keystore->remove(core::kJournalKeyService, core::kJournalKeyAccount));
    } else {
      f.keystore->set_locked(true);
    }
    WorkerConfig config;
    config.settings_path = f.settings_path();
    config.credential_store = credentials;
    config.clock = f.clock;
    auto worker = Worker::new_worker(host, std::move(config));
    auto started = f.runner.start(worker_startup(credentials, worker));
    ASSERT_TRUE(eventually([&] { return f.clock->sleepers() > 0; }));
    EXPECT_FALSE(worker->is_started());
    EXPECT_EQ(worker->worker_status_snapshot().last_error, std::string(kKeyringLocked));
    const auto keys_stored = f.keystore->calls(core::MemoryCredentialStore::Op::set);
    f.clock->advance(kKeyringRetryFirst);
    ASSERT_TRUE(eventually([&] { return f.clock->sleepers() > 0; }));
    EXPECT_FALSE(worker->is_started()) << "still waiting";
    EXPECT_EQ(f.keystore->calls(core::MemoryCredentialStore::Op::set), keys_stored) << "no new key";

    if (c.key_missing_with_rows) {
      ASSERT_TRUE(f.keystore->set(core::kJournalKeyService, core::kJournalKeyAccount, key_text));
    } else {
      f.keystore->set_locked(false);
    }
    f.clock->advance(kKeyringRetryFirst * 2);
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(worker->is_started());
    ASSERT_TRUE(worker->ledger());
    if (c.key_missing_with_rows) {
      auto rows = load_ledger(*worker->ledger());
      ASSERT_TRUE(rows) << rows.error();
      ASSERT_EQ(rows->size(), 1u) << "the row sealed before opens under the key that came back";
    }
  }
}

// A ledger a newer program wrote may hold that program's tasks in flight: device work stays off with
// the sentence, without waiting to retry, and the file is left as it was.
TEST(StartUp, ALedgerFromANewerVersionKeepsDeviceWorkOffAndIsLeftAsItWas) {
  ControlFixture f;
  auto credentials = std::make_shared<KeystoreCredentialStore>(f.keystore);
  ASSERT_TRUE(credentials->store_device_credential(test::test_credential()));
  {
    auto ledger = f.open_ledger();
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "task-1", "operator", TaskPhase::claimed));
    auto g = ledger->lock_ledger().value();
    ASSERT_TRUE(g->database.exec("PRAGMA user_version = 2"));
  }
  const auto file = f.dir.path() / kLedgerFileName;
  const std::string before = quorval::testing::read_file(file);
  WorkerConfig config;
  config.settings_path = f.settings_path();
  config.credential_store = credentials;
  config.clock = f.clock;
  auto worker =
      Worker::new_worker(std::make_shared<CheckedLedgerHost>(f.dir.path(), f.keystore), std::move(config));
  f.run(worker_startup(credentials, worker));
  EXPECT_FALSE(worker->is_started());
  EXPECT_EQ(worker->worker_status_snapshot().last_error,
            "This device's ledger was written by a newer version of Quorval; update Quorval to use it.");
  EXPECT_EQ(quorval::testing::read_file(file), before);
}

// A change that cannot be saved (a full disk) is never answered OK: a grant is refused and not made; a
// pause holds for this run and says the file did not follow; a revocation is kept without new space, so
// even a restart on the full disk keeps it; the next good save writes them all, so a restart finds what
// the person last chose. A folder whose path is not text is refused
// at once and spoils no later save.
TEST(Settings, AChangeThatCannotBeSavedIsNeverAnsweredOkAndTheNextGoodSaveKeepsIt) {
  test::TempDir dir;
  quorval::test::SmallFilesystem fs(dir.path() / "small");
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  ASSERT_TRUE(fs.mounted()) << "the small filesystem could not be mounted";
  const auto settings = dir.path() / "small" / "app" / "device-worker.json";
  std::filesystem::create_directories(dir.path() / "shared" / "Scans");
  std::filesystem::create_directories(dir.path() / "shared" / "Letters");
  const auto odd = dir.path() / "shared" / std::string("Caf\xe9");
  std::filesystem::create_directories(odd);
  quorval::test::AsyncRunner runner{1};
  auto make = [&](WorkerState& state) {
    WorkerConfig config;
    config.settings_path = settings;
    config.clock = std::make_shared<core::ManualClock>();
    config.executor = runner.executor();
    auto w = Worker::new_worker(std::make_shared<RecordingHost>(), std::move(config));
    state.cell.set(w);
    return w;
  };
  WorkerState state;
  auto worker = make(state);
  auto scans = worker->grant_folder(dir.path() / "shared" / "Scans");
  ASSERT_TRUE(scans) << scans.error();
  EXPECT_EQ(worker->grant_folder(odd).error(), kFolderPathNotText);
  ASSERT_TRUE(runner.run(worker_pause(state))) << "the refused folder spoils no later save";

  fs.fill();
  auto letters = worker->grant_folder(dir.path() / "shared" / "Letters");
  ASSERT_FALSE(letters);
  EXPECT_TRUE(letters.error().starts_with("The folder was not shared")) << letters.error();
  EXPECT_NE(letters.error().find("No space left on device"), std::string::npos) << letters.error();
  EXPECT_EQ(worker->worker_status_snapshot().folder_grants.size(), 1u) << "not made in memory either";
  // A revocation needs no new space: it is kept in the record set aside when the grant was made.
  auto revoked = runner.run(worker_revoke_folder(state, scans->id));
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_TRUE(worker->worker_status_snapshot().folder_grants.empty()) << "the revocation holds at once";
  EXPECT_EQ(load_settings(settings).folder_grants.size(), 1u) << "the settings file could not follow";
  {
    WorkerState restarted;
    EXPECT_TRUE(make(restarted)->worker_status_snapshot().folder_grants.empty())
        << "a restart on the full disk does not bring the revoked folder back";
  }
  auto resumed = runner.run(worker_resume(state));
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().starts_with("Device work is resumed, but that could not be saved"));
  auto paused = runner.run(worker_pause(state));
  ASSERT_FALSE(paused);
  auto on_disk = load_settings(settings);
  EXPECT_EQ(on_disk.folder_grants.size(), 1u) << "the file still holds the last saved state";

  fs.make_room();
  auto again = worker->grant_folder(dir.path() / "shared" / "Letters");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(worker->settings_not_saved());
  WorkerState next_state;
  auto next = make(next_state);
  auto s = next->worker_status_snapshot();
  ASSERT_EQ(s.folder_grants.size(), 1u) << "the revocation came with the next good save";
  EXPECT_EQ(s.folder_grants[0].name, "Letters");
  EXPECT_TRUE(load_settings(settings).paused);
}

// A stop whose pause cannot be saved is never answered OK: the window's command answers the
// sentence, every other source is told by a notification; the stop holds in memory and reaches the
// file as soon as there is room, so a restart comes up paused.
TEST(EmergencyStop, APauseThatCannotBeSavedIsSaidByEverySourceAndHoldsAcrossARestartOnceSaved) {
  for (auto source : {StopSource::desktop, StopSource::tray, StopSource::chrome, StopSource::server}) {
    SCOPED_TRACE(std::string(stop_source_word(source)));
    test::TempDir dir;
    quorval::test::SmallFilesystem fs(dir.path() / "small");
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
    ASSERT_TRUE(fs.mounted()) << "the small filesystem could not be mounted";
    const auto settings = dir.path() / "small" / "device-worker.json";
    quorval::test::AsyncRunner runner{2};
    auto clock = std::make_shared<core::ManualClock>();
    auto host = std::make_shared<RecordingHost>();
    auto make = [&](WorkerState& state) {
      WorkerConfig config;
      config.settings_path = settings;
      config.clock = clock;
      config.executor = runner.executor();
      auto w = Worker::new_worker(host, std::move(config));
      state.cell.set(w);
      return w;
    };
    WorkerState state;
    auto worker = make(state);
    fs.fill();
    std::string answer;
    if (source == StopSource::desktop) {
      auto stopped = runner.run(worker_emergency_stop(state));
      ASSERT_FALSE(stopped);
      answer = stopped.error();
    } else {
      auto stopped = runner.run(worker->stop_switch().stop(source));
      ASSERT_FALSE(stopped);
      answer = stopped.error();
      std::lock_guard lock(host->mutex);
      ASSERT_EQ(host->notices.size(), 1u) << "the tray, the extension and the service cannot be answered";
      EXPECT_EQ(host->notices[0].body, answer);
    }
    EXPECT_TRUE(answer.starts_with(kStoppedNotSaved)) << answer;
    EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
    EXPECT_TRUE(worker->worker_status_snapshot().paused) << "the stop holds in memory";
    EXPECT_FALSE(load_settings(settings).paused);

    fs.make_room();
    ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
    clock->advance(kSettingsRetryFirst);
    ASSERT_TRUE(eventually([&] { return load_settings(settings).paused; })) << "saved once there is room";
    EXPECT_FALSE(worker->settings_not_saved());
    WorkerState next_state;
    EXPECT_TRUE(make(next_state)->worker_status_snapshot().paused) << "a restart comes up paused";
  }
}

// The operator's input is the first thing a stop stops: before the pause is saved, before the
// browser session is waited for, whatever either of them takes.
TEST(EmergencyStop, TheOperatorsInputStopsBeforeAnythingThatMayWait) {
  struct HangingHost : RecordingHost {
    boost::asio::awaitable<void> stop_browser_work() override {
      reached.set_value();
      co_await release.wait_set();
    }
    std::promise<void> reached;
    core::StatusValue release;
  };
  test::TempDir dir;
  quorval::test::AsyncRunner runner{2};
  auto host = std::make_shared<HangingHost>();
  std::atomic<int> input_stops{0};
  std::atomic<bool> saved_before_input{false};
  const auto settings = dir.path() / "device-worker.json";
  auto stop = std::make_shared<StopSwitch>([&] {
    saved_before_input.store(std::filesystem::exists(settings));
    input_stops.fetch_add(1);
  });
  WorkerConfig config;
  config.settings_path = settings;
  config.clock = std::make_shared<core::ManualClock>();
  config.executor = runner.executor();
  config.stop_switch = stop;
  auto worker = Worker::new_worker(host, std::move(config));
  auto reached = host->reached.get_future();
  auto stopping = runner.start(worker->emergency_stop("desktop"));
  ASSERT_EQ(reached.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(input_stops.load(), 1) << "stopped while the browser work still hangs";
  EXPECT_FALSE(saved_before_input.load());
  host->release.store(0);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopping.get());
  EXPECT_EQ(stop->last_source(), StopSource::desktop);
}

TEST(SignOut, SigningInAgainDropsARemovalLeftPending) {
  ControlFixture f;
  Worker::start_worker(f.worker, test::test_credential(), nullptr);
  f.keystore->fail_next(core::MemoryCredentialStore::Op::remove,
                        {core::CredentialError::Kind::failed, "the keyring is locked"});
  ASSERT_FALSE(f.run(worker_sign_out(f.state)));
  const auto c = test::test_credential();
  auto set = f.run(worker_set_credential(f.state, c.base.href(), c.device_id, c.token, c.user_id));
  ASSERT_TRUE(set) << set.error();
  // The credential just given is the one the next start must read, not delete.
  EXPECT_FALSE(load_settings(f.settings_path()).credential_removal_pending);
}

std::string registration_error(ControlFixture& f, std::string base, std::string device, std::string token,
                               std::string user) {
  auto r = f.run(worker_set_credential(f.state, base, device, token, user));
  return r ? std::string("ok") : r.error();
}

TEST(SetCredential, ChecksIdsThenAddressThenTokenAndStoresNothingOnARefusal) {
  const std::string ok_base = "https://quorval.ai/api/v1";
  const std::string id64(64, 'a');
  const std::string tail = std::string(43, 'x');
  const std::string kReg(kRegistrationInvalid);
  const std::string kAddr = "This Quorval server address is not allowed for device work.";
  const std::string kTok(kTokenInvalid);
  struct Case {
    std::string base, device, token, user, answer;
  };
  const std::vector<Case> cases = {
      {ok_base, "dev.1", "qvd1_A_" + tail, "user-1", kReg},  // the id is looked at before the token
      {ok_base, id64 + "a", test::kToken, "user-1", kReg},
      {ok_base, "dev 1", test::kToken, "user-1", kReg},
      {ok_base, "dev-1", test::kToken, "", kReg},
      {"https://quorval.ai/api/v2", "dev-1", "qvd1_A_" + tail, "user-1", kAddr},
      {"https://quorval.ai/api/v1?x=1", "dev-1", test::kToken, "user-1", kAddr},
      {"https://me@quorval.ai/api/v1", "dev-1", test::kToken, "user-1", kAddr},
      {"http://localhost/api/v1", "dev-1", test::kToken, "user-1", kAddr},
      {ok_base, "dev-1", "qvd1_A_" + tail, "user-1", kTok},
      {ok_base, "dev-1", "qvd1_ABCD_" + tail, "user-1", kTok},
      {ok_base, "dev-1", "qvd1_AB_" + std::string(42, 'x'), "user-1", kTok},
      {ok_base, "dev-1", "qvd1_AB_" + std::string(44, 'x'), "user-1", kTok},
  };
  ControlFixture f;
  for (const auto& c : cases) {
    EXPECT_EQ(registration_error(f, c.base, c.device, c.token, c.user), c.answer)
        << c.base << " " << c.device;
  }
  EXPECT_EQ(f.keystore->size(), 0u);
  EXPECT_FALSE(f.worker->is_started());
  EXPECT_EQ(f.worker->worker_status_snapshot().state, ConnectionState::signed_out);

  EXPECT_EQ(registration_error(f, "  https://quorval.ai/api/v1/ ", id64, test::kToken, "user-1"), "ok");
  EXPECT_EQ(f.worker->worker_status_snapshot().base_url, "https://quorval.ai/");
}

TEST(SetCredential, StoreFailuresAnswerTheStoresSentenceAndLeaveTheWorkerAlone) {
  struct Case {
    core::CredentialError error;
    std::string answer;
  };
  const Case cases[] = {
      {{core::CredentialError::Kind::unavailable, "no session bus"},
       "Device work is off: no keyring is available on this computer to keep its device credential (no "
       "session "
       "bus)."},
      {{core::CredentialError::Kind::failed, "write refused"},
       "failed to store the device credential: write refused"},
  };
  for (const auto& c : cases) {
    ControlFixture f;
    f.keystore->fail_next(core::MemoryCredentialStore::Op::set, c.error);
    EXPECT_EQ(registration_error(f, "https://quorval.ai", "dev-1", test::kToken, "user-1"), c.answer);
    EXPECT_FALSE(f.worker->is_started());
    EXPECT_FALSE(f.worker->worker_status_snapshot().device_id);
  }
}

TEST(SetCredential, TheFirstStartsTheWorkerAndLaterOnesReconnectClearingTheLedgerOnlyForANewDevice) {
  ControlFixture f;
  f.host->ledger = f.open_ledger();
  auto answer = f.run(worker_set_credential(f.state, "https://quorval.ai", "dev-1", test::kToken, "user-1"));
  EXPECT_EQ(answer_state(answer), "offline");
  EXPECT_TRUE(f.worker->is_started());
  EXPECT_EQ(f.host->count("open_ledger"), 1u);
  EXPECT_EQ(f.worker->ledger(), f.host->ledger);
  auto stored = KeystoreCredentialStore(f.keystore).read_device_credential();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->device_id, "dev-1");

  auto ledger = f.worker->ledger();
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "t-1", "operator", TaskPhase::claimed));
  f.worker->lock_worker()->recovering.push_back({"t-1", "operator", TaskPhase::claimed});
  auto generation = f.worker->worker_generation().current();
  f.run(worker_set_credential(f.state, "https://quorval.ai", "dev-1", test::kToken, "user-1"));
  EXPECT_EQ(f.worker->worker_generation().current(), generation + 1);
  EXPECT_EQ(load_ledger(*ledger)->size(), 1u);
  EXPECT_EQ(f.worker->lock_worker()->recovering.size(), 1u);
  EXPECT_EQ(f.host->count("open_ledger"), 1u);

  f.run(worker_set_credential(f.state, "https://quorval.ai", "dev-2", test::kToken, "user-1"));
  EXPECT_TRUE(load_ledger(*ledger)->empty());
  EXPECT_TRUE(f.worker->lock_worker()->recovering.empty());
  EXPECT_EQ(f.worker->worker_status_snapshot().device_id, "dev-2");
}

}  // namespace
}  // namespace quorval::worker

namespace quorval::worker {
namespace {

// The keyring's answer at start-up that is worth waiting for: locked (its prompt unanswered) or not
// answering at all. Device work waits with the sentence, and starts as soon as the keyring changes,
// without waiting out the back-off.
TEST(StartUp, AKeyringLockedOrNotAnsweringIsRetriedAndResumesWhenItChanges) {
  struct Case {
    const char* name;
    std::function<void(core::MemoryCredentialStore&, bool)> out_of_reach;
    std::string sentence_start;
  };
  const Case cases[] = {
      {"locked", [](core::MemoryCredentialStore& k, bool on) { k.set_locked(on); },
       std::string(kKeyringLocked)},
      {"not answering",
       [](core::MemoryCredentialStore& k, bool on) {
         k.fail_always(on ? std::optional(core::CredentialError{core::CredentialError::Kind::unavailable,
                                                                "the Secret Service did not answer in time"})
                          : std::nullopt);
       },
       std::string(kNoKeyring)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture f;
    auto credentials = std::make_shared<KeystoreCredentialStore>(f.keystore);
    ASSERT_TRUE(credentials->store_device_credential(test::test_credential()));
    c.out_of_reach(*f.keystore, true);
    auto started = f.runner.start(worker_startup(credentials, f.worker));
    ASSERT_TRUE(eventually([&] { return f.clock->sleepers() > 0; }));
    EXPECT_FALSE(f.worker->is_started());
    EXPECT_TRUE(f.worker->worker_status_snapshot().last_error.value_or("").starts_with(c.sentence_start))
        << f.worker->worker_status_snapshot().last_error.value_or("");
    c.out_of_reach(*f.keystore, false);
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "the keyring's change ends the wait";
    EXPECT_TRUE(f.worker->is_started());
  }
}

// A sign-out made while start-up waits for a locked keyring stays a sign-out once it opens: the
// pending removal is read afresh and done before anything reads the credential.
TEST(SignOut, DuringTheStartUpKeyringWaitItStaysSignedOutOnceTheKeyringOpens) {
  ControlFixture f;
  auto credentials = std::make_shared<KeystoreCredentialStore>(f.keystore);
  ASSERT_TRUE(credentials->store_device_credential(test::test_credential()));
  f.keystore->set_locked(true);
  auto started = f.runner.start(worker_startup(credentials, f.worker));
  ASSERT_TRUE(eventually([&] { return f.clock->sleepers() > 0; }));
  auto out = f.run(worker_sign_out(f.state));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kCredentialKept);
  const auto reads = f.keystore->calls(core::MemoryCredentialStore::Op::get);
  f.keystore->set_locked(false);
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.worker->is_started());
  EXPECT_FALSE(f.worker->credential());
  EXPECT_EQ(f.keystore->calls(core::MemoryCredentialStore::Op::get), reads) << "removed, not read";
  EXPECT_FALSE(credentials->read_device_credential().value());
  EXPECT_FALSE(load_settings(f.settings_path()).credential_removal_pending);
}

// The removal's mark is on disk while the keyring deletes: a kill -9 at that moment leaves it, and the
// next start removes the credential before reading it.
class RecordingRemovalStore final : public CredentialStore {
 public:
  RecordingRemovalStore(std::shared_ptr<CredentialStore> inner, std::filesystem::path settings)
      : inner_(std::move(inner)), settings_(std::move(settings)) {}
  std::expected<std::optional<DeviceCredential>, std::string> read_device_credential() override {
    return inner_->read_device_credential();
  }
  std::expected<void, std::string> store_device_credential(const DeviceCredential& c) override {
    return inner_->store_device_credential(c);
  }
  std::expected<void, std::string> delete_device_credential() override {
    mark_on_disk_during_delete = load_settings(settings_).credential_removal_pending;
    return inner_->delete_device_credential();
  }
  std::optional<bool> mark_on_disk_during_delete;

 private:
  std::shared_ptr<CredentialStore> inner_;
  std::filesystem::path settings_;
};

TEST(SignOut, ThePendingRemovalIsOnDiskBeforeTheKeyringIsAskedToDelete) {
  test::TempDir dir;
  quorval::test::AsyncRunner runner{2};
  auto keystore = std::make_shared<core::MemoryCredentialStore>();
  const auto settings = dir.path() / "device-worker.json";
  auto store =
      std::make_shared<RecordingRemovalStore>(std::make_shared<KeystoreCredentialStore>(keystore), settings);
  WorkerConfig config;
  config.settings_path = settings;
  config.credential_store = store;
  config.clock = std::make_shared<core::ManualClock>();
  config.executor = runner.executor();
  auto worker = Worker::new_worker(std::make_shared<RecordingHost>(), std::move(config));
  WorkerState state;
  state.cell.set(worker);
  ASSERT_TRUE(store->store_device_credential(test::test_credential()));
  Worker::start_worker(worker, test::test_credential(), nullptr);
  ASSERT_TRUE(runner.run(worker_sign_out(state)));
  EXPECT_EQ(store->mark_on_disk_during_delete, true);
  EXPECT_FALSE(load_settings(settings).credential_removal_pending) << "cleared once the delete is done";
}

// A sign-in while the keyring is locked: kept for this run, it says why device work waits, and once the
// keyring opens it is stored and device work starts.
TEST(SignIn, DuringALockedKeyringStartsDeviceWorkOnceItOpens) {
  ControlFixture f;
  f.keystore->set_locked(true);
  const auto c = test::test_credential();
  auto set = f.run(worker_set_credential(f.state, c.base.href(), c.device_id, c.token, c.user_id));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(f.worker->worker_status_snapshot().last_error, std::string(kKeyringLocked));
  EXPECT_FALSE(f.worker->is_started());
  f.keystore->set_locked(false);
  ASSERT_TRUE(eventually([&] { return f.worker->is_started(); }, 10s)) << "device work starts";
  EXPECT_EQ(f.worker->credential()->token, c.token);
  auto credentials = std::make_shared<KeystoreCredentialStore>(f.keystore);
  ASSERT_TRUE(eventually([&] { return credentials->read_device_credential().value().has_value(); }));
}

// A refusal that arrives late, for the credential a sign-in has replaced since, leaves the new one.
TEST(Credential, ALateRefusalOfTheOldTokenDoesNotRejectTheNewOne) {
  ControlFixture f;
  auto old_credential = test::test_credential();
  Worker::start_worker(f.worker, old_credential, nullptr);
  std::string new_token = old_credential.token;
  new_token.back() = new_token.back() == 'A' ? 'B' : 'A';
  auto set = f.run(worker_set_credential(f.state, old_credential.base.href(), old_credential.device_id,
                                         new_token, old_credential.user_id));
  ASSERT_TRUE(set) << set.error();
  f.worker->reject_credential(old_credential.token);
  ASSERT_TRUE(f.worker->credential()) << "the new credential stands";
  EXPECT_EQ(f.worker->credential()->token, new_token);
  f.worker->reject_credential(new_token);
  EXPECT_FALSE(f.worker->credential()) << "its own refusal still stops it";
}

}  // namespace
}  // namespace quorval::worker
