// The pipeline's rules one at a time: the outcome table, the lease's time to live, outcome reports
// against the stand-in service, admission, and the intake of a frame list.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "core/json_writer.h"
#include "core/logging_capture.h"
#include "pipeline_harness.h"
#include "worker/link_worker.h"
#include "worker/outcome_report.h"
#include "worker/supervisor.h"

namespace quorval::worker {
namespace {

using namespace test;

TEST(MapTaskOutcome, EveryRowOfTheTable) {
  using R = TaskStopReason;
  const TaskError err{"file_not_found", "The document was not found."};
  const std::string mid_change = "Stopped while a change was being made; check the result.";
  struct Case {
    TaskRunResult result;
    bool change;
    std::optional<TaskReport> report;
    TaskOutcome outcome;
  };
  const Case cases[] = {
      {run::Completed{core::JsonValue("x")}, true, report::Complete{core::JsonValue("x")},
       TaskOutcome::completed},
      {run::Failed{err}, false, report::Fail{err.code, err.message, "failed"}, TaskOutcome::failed},
      {run::Uncertain{err}, false, report::Fail{err.code, err.message, "uncertain"}, TaskOutcome::uncertain},
      {run::Yielded{"later"}, false, report::Yield{"later"}, TaskOutcome::yielded},
      {run::Stopped{R::lease_lost}, false, std::nullopt, TaskOutcome::stopped},
      // A lost lease is never reported, even in the middle of a change.
      {run::Stopped{R::lease_lost}, true, std::nullopt, TaskOutcome::stopped},
      {run::Stopped{R::cancelled}, true, report::Fail{"cancelled", mid_change, "uncertain"},
       TaskOutcome::uncertain},
      {run::Stopped{R::shutdown}, true, report::Fail{"shutdown", mid_change, "uncertain"},
       TaskOutcome::uncertain},
      {run::Stopped{R::cancelled}, false, report::Fail{"cancelled", "Cancelled.", "failed"},
       TaskOutcome::failed},
      {run::Stopped{R::stopped_by_user}, false,
       report::Fail{"stopped_by_user", "Stopped on this computer.", "failed"}, TaskOutcome::failed},
      {run::Stopped{R::shutdown}, false, report::Yield{"shutdown"}, TaskOutcome::yielded},
      {run::Stopped{R::signed_out}, false, report::Yield{"signed_out"}, TaskOutcome::yielded},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto mapped = map_task_outcome(c.result, c.change);
    EXPECT_EQ(mapped.report, c.report) << "row " << i;
    EXPECT_EQ(mapped.outcome, c.outcome) << "row " << i;
  }
  EXPECT_EQ(task_outcome_word(TaskOutcome::uncertain), "uncertain");
  EXPECT_EQ(task_stop_reason_word(R::stopped_by_user), "stopped_by_user");
}

TEST(LeaseTimeToLive, HeldWithinFifteenSecondsAndTenMinutes) {
  EXPECT_EQ(lease_time_to_live(0), 15s);
  EXPECT_EQ(lease_time_to_live(10), 15s);
  EXPECT_EQ(lease_time_to_live(60), 60s);
  EXPECT_EQ(lease_time_to_live(3600), 600s);
}

TEST(ReportBody, KeysInOrderForEveryForm) {
  EXPECT_EQ(core::write_json(report_body(report::Yield{"signed_out"}, "L")).value(),
            R"({"lease_token":"L","reason":"signed_out"})");
  EXPECT_EQ(core::write_json(report_body(report::Fail{"c", "m", "uncertain"}, "L")).value(),
            R"({"error":{"code":"c","message":"m"},"lease_token":"L","outcome":"uncertain"})");
  EXPECT_EQ(core::write_json(report_body(report::Complete{core::JsonValue()}, "L")).value(),
            R"({"lease_token":"L","result":null})");
}

// A worker without loops, for calling the pipeline's steps by hand.
struct StepBench {
  quorval::test::DeviceService service;
  TempDir dir;
  std::shared_ptr<core::Clock> clock = std::make_shared<core::ScaledClock>(100.0);
  core::Runtime rt{core::Runtime::Options{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<Worker> worker;
  std::shared_ptr<DeviceLedger> ledger;

  explicit StepBench(bool local_development = true) {
    WorkerConfig config;
    config.local_development = local_development;
    config.http_client = make_device_http_client(rt.executor(), *clock, true).value();
    config.clock = clock;
    worker = Worker::new_worker(host, std::move(config));
    ledger = ledger_schema(dir.path() / kLedgerFileName, ledger_key()).value();
    Worker::start_worker(worker, credential(), ledger);
  }
  ~StepBench() { rt.shutdown(); }

  DeviceCredential credential() const {
    return check_device_registration(service.base_url(), "dev-1", kToken, "user-1", true).value();
  }
  std::shared_ptr<const Stored> stored() const {
    return std::make_shared<const Stored>(to_link_credential(credential()));
  }
  ReportEnd report(TaskReport r) {
    auto sent = rt.block_on(report_task_outcome(*worker, stored(), "t-1", "L-1", std::move(r)), kDeadline);
    if (!sent) throw std::runtime_error("report did not finish");
    return sent->end;
  }
};

TEST(ReportTaskOutcome, RetriesWhatMayPassAndStopsAtAFinalAnswer) {
  using E = ReportEnd;
  struct Case {
    quorval::test::DeviceAnswer answer;
    ReportEnd result;
    std::size_t requests;
    std::vector<std::string> logged;  // every line, in order
  };
  auto failed = [](std::size_t n, const std::string& text) {
    return std::vector<std::string>(n, "device task report failed: " + text);
  };
  const Case cases[] = {
      {{204, ""}, E::delivered, 1, {}},
      {{200, R"({"ok":true})"}, E::delivered, 1, {}},
      {{200, "ok"}, E::given_up, 3, failed(3, "server error 200")},
      // A rejected credential is the caller's to keep; the loss of a forbidden or unknown task's
      // outcome is said with the task.
      {{401, ""}, E::credential_rejected, 1, {}},
      {{403, ""}, E::refused, 1, {"device task outcome lost: task t-1: device access forbidden"}},
      {{404, ""}, E::refused, 1, {"device task outcome lost: task t-1: device endpoint not found"}},
      {{409, ""}, E::refused, 1, {}},
      {{426, ""}, E::given_up, 3, failed(3, "device protocol unsupported")},
      {{502, ""}, E::given_up, 3, failed(3, "server error 502")},
      {{200, "", false, true}, E::given_up, 3, failed(3, "network unavailable")},
  };
  for (const auto& c : cases) {
    core::LogCapture log(kWorkerLogTarget);
    StepBench b;
    b.service.on_request([a = c.answer](const quorval::test::RecordedRequest&) { return a; });
    EXPECT_EQ(b.report(report::Yield{"busy"}), c.result) << c.answer.status << " " << c.answer.body;
    auto requests = b.service.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.answer.status << " " << c.answer.body;
    for (const auto& r : requests) {
      EXPECT_EQ(r.target, "/api/v1/devices/dev-1/tasks/t-1/yield");
      EXPECT_EQ(r.body, R"({"lease_token":"L-1","reason":"busy"})");
    }
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) lines.push_back(l.message);
    EXPECT_EQ(lines, c.logged) << c.answer.status << " " << c.answer.body;
  }
}

TEST(ReportTaskOutcome, AnAddressTheCredentialMayNotGoToIsFinalWithoutARequest) {
  // Without local development, plain http to loopback is refused before anything is sent.
  StepBench b(false);
  b.service.on_request([](const quorval::test::RecordedRequest&) {
    return quorval::test::DeviceAnswer{200, ""};
  });
  EXPECT_EQ(b.report(report::Complete{core::JsonValue::object()}), ReportEnd::refused);
  EXPECT_TRUE(b.service.requests().empty());
}

DeviceTask task_of(std::string id, std::string kind) {
  DeviceTask t;
  t.id = std::move(id);
  t.kind = std::move(kind);
  t.lease_token = "L-" + t.id;
  t.bot = BotRef{"b-1", "Chart bot"};
  return t;
}

TEST(AdmitTask, EntersTheTaskTakesItsSlotAndWritesTheLedgerAsClaimed) {
  StepBench b;
  {
    auto g = b.worker->lock_worker();
    g->announced_kinds = {TaskKind::document_ocr, TaskKind::operator_};
  }
  auto first = admit_task(b.worker, b.stored(), task_of("t-1", "document_ocr"), TaskKind::document_ocr);
  auto second = admit_task(b.worker, b.stored(), task_of("t-2", "document_ocr"), TaskKind::document_ocr);
  ASSERT_TRUE(first && second);
  EXPECT_GT(second->run_serial, first->run_serial);
  EXPECT_EQ(first->task.id, "t-1");
  EXPECT_EQ(first->context->task_id, "t-1");
  EXPECT_EQ(first->context->bot_name, "Chart bot");
  EXPECT_EQ(first->context->kind, TaskKind::document_ocr);
  EXPECT_FALSE(first->context->change_in_progress.load());
  EXPECT_EQ(first->context->worker.lock(), b.worker);

  auto rows = load_ledger(*b.ledger).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Sealed{"t-1", "document_ocr", TaskPhase::claimed, std::nullopt, "L-t-1"}));
  auto g = b.worker->lock_worker();
  EXPECT_EQ(g->slot_counters[SlotClass::document], 2u);
  EXPECT_EQ(g->announced_kinds, (std::set<TaskKind>{TaskKind::operator_}));
  const auto& entry = g->running.at("t-1");
  EXPECT_EQ(entry.run_serial, first->run_serial);
  EXPECT_EQ(entry.control, first->context->control);
  EXPECT_EQ(entry.bot_name, "Chart bot");
  EXPECT_EQ(entry.kind, TaskKind::document_ocr);
  EXPECT_TRUE(std::regex_match(entry.started_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(AdmitTask, RefusedWhilePausedDrainingFullOrAlreadyRunning) {
  struct Case {
    const char* name;
    std::function<void(WorkerShared&)> before;
    const char* id;
    TaskKind kind;
  };
  const Case cases[] = {
      {"paused", [](WorkerShared& s) { s.paused = true; }, "t-2", TaskKind::document_ocr},
      {"draining", [](WorkerShared& s) { s.draining = true; }, "t-2", TaskKind::document_ocr},
      {"desktop class full", [](WorkerShared&) {}, "t-2", TaskKind::screen_read},
      {"same id running", [](WorkerShared&) {}, "t-1", TaskKind::document_ocr},
  };
  for (const auto& c : cases) {
    StepBench b;
    auto running = admit_task(b.worker, b.stored(), task_of("t-1", "operator"), TaskKind::operator_);
    ASSERT_TRUE(running) << c.name;
    {
      auto g = b.worker->lock_worker();
      c.before(*g);
    }
    EXPECT_FALSE(admit_task(b.worker, b.stored(), task_of(c.id, task_kind_word(c.kind).data()), c.kind))
        << c.name;
    auto g = b.worker->lock_worker();
    EXPECT_EQ(g->slot_counters[SlotClass::desktop], 1u) << c.name;
    EXPECT_EQ(g->slot_counters[SlotClass::document], 0u) << c.name;
    ASSERT_EQ(g->running.size(), 1u) << c.name;
    EXPECT_EQ(g->running.at("t-1").control, running->context->control) << c.name;
    EXPECT_EQ(load_ledger(*b.ledger).value().size(), 1u) << c.name;
  }
}

// A claim the ledger cannot record (the disk is full) is not run: its admission is undone and the
// caller yields it back with the ledger's sentence.
TEST(AdmitTask, AClaimTheLedgerCannotRecordIsRefusedWithTheStorageSentence) {
  StepBench b;
  fill_ledger_to_its_limit(*b.ledger);
  if (HasFatalFailure()) return;
  auto refused = admit_task(b.worker, b.stored(), task_of("t-1", "document_ocr"), TaskKind::document_ocr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "this computer's storage is full");
  auto g = b.worker->lock_worker();
  EXPECT_TRUE(g->running.empty());
  EXPECT_EQ(g->slot_counters[SlotClass::document], 0u);
}

TEST(ClaimableKinds, OnlyAdvertisedKindsWhoseClassHasRoom) {
  WorkerShared s;
  s.advertised = {"desktop.operator", "desktop.screen_read", "document.ocr"};
  using K = std::vector<TaskKind>;
  EXPECT_EQ(claimable_kinds(s), (K{TaskKind::operator_, TaskKind::screen_read, TaskKind::document_ocr}));
  s.slot_counters[SlotClass::desktop] = 1;
  EXPECT_EQ(claimable_kinds(s), (K{TaskKind::document_ocr}));
  s.slot_counters[SlotClass::desktop] = 0;
  s.slot_counters[SlotClass::document] = 2;
  EXPECT_EQ(claimable_kinds(s), (K{TaskKind::operator_, TaskKind::screen_read}));
  s.advertised = {"document.ocr"};
  s.slot_counters[SlotClass::document] = 1;
  EXPECT_EQ(claimable_kinds(s), (K{TaskKind::document_ocr}));
  s.paused = true;
  EXPECT_TRUE(claimable_kinds(s).empty());
  s.paused = false;
  s.draining = true;
  EXPECT_TRUE(claimable_kinds(s).empty());
}

TEST(TaskIdRule, LettersDigitsDashAndUnderscoreUpToSixtyFour) {
  EXPECT_TRUE(is_valid_task_id("a"));
  EXPECT_TRUE(is_valid_task_id("Task_01-x"));
  EXPECT_TRUE(is_valid_task_id(std::string(64, 'z')));
  EXPECT_FALSE(is_valid_task_id(""));
  EXPECT_FALSE(is_valid_task_id(std::string(65, 'z')));
  EXPECT_FALSE(is_valid_task_id("a.b"));
  EXPECT_FALSE(is_valid_task_id("a/b"));
  EXPECT_FALSE(is_valid_task_id("caf\xc3\xa9"));
}

TEST(ServerFrameList, SkipsOversizedFramesAndStopsAtTheFirstLinkEnd) {
  StepBench b;
  auto oversized = core::JsonValue::object();
  oversized.set("type", "task_available");
  oversized.set("kinds", core::JsonValue::array({"operator"}));
  oversized.set("pad", std::string(70000, 'x'));
  std::vector<core::JsonValue> frames{
      oversized,
      core::parse_json(R"({"type":"task_available","kinds":["document_ocr"]})").value(),
      core::JsonValue(7),
      core::parse_json(R"({"type":"revoked"})").value(),
      core::parse_json(R"({"type":"task_available","kinds":["screen_read"]})").value(),
  };
  auto r = b.rt.block_on(handle_server_frames(*b.worker, frames), kDeadline);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, static_cast<std::uint8_t>(LinkEndReason::revoked));
  auto g = b.worker->lock_worker();
  EXPECT_EQ(g->announced_kinds, (std::set<TaskKind>{TaskKind::document_ocr}));
}

}  // namespace
}  // namespace quorval::worker
