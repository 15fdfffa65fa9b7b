// The device task pipeline end to end: the real worker claims from the stand-in service on loopback,
// admits, supervises and reports, with time sped up.

#include <gtest/gtest.h>

#include <regex>

#include "core/logging_capture.h"
#include "pipeline_harness.h"
#include "worker/link_worker.h"
#include "worker/worker_commands.h"
#include "worker/worker_state.h"

namespace quorval::worker {
namespace {

using namespace test;

const std::string kAuthorization = "Device " + kToken;

TEST(TaskPipeline, ClaimedTaskRunsUnderItsLeaseAndIsReportedComplete) {
  PipelineBench b(10.0);
  b.start();
  b.hold_runs();
  b.script->push_claim(
      {200, claim_reply("t-1", "document_ocr", "L-1", R"(,"bot":{"id":"b-1","name":"Chart bot"})")});

  // The announcement arrives as a long-poll frame list.
  std::vector<core::JsonValue> frames{
      core::parse_json(R"({"type":"task_available","kinds":["document_ocr"]})").value()};
  auto handled = b.rt.block_on(handle_server_frames(*b.worker, frames), kDeadline);
  ASSERT_TRUE(handled.has_value());
  EXPECT_EQ(*handled, link_continue);

  ASSERT_TRUE(eventually([&] { return b.host->run_list().size() == 1; }));
  auto run = b.host->run_list()[0];
  EXPECT_EQ(run->ledger_phase, TaskPhase::dispatched);
  EXPECT_EQ(run->context->task_id, "t-1");
  EXPECT_EQ(run->context->bot_name, "Chart bot");

  auto claims = b.script->seen("/tasks/claim");
  ASSERT_GE(claims.size(), 2u);
  EXPECT_EQ(claims[1].target, "/api/v1/devices/dev-1/tasks/claim");
  EXPECT_EQ(claims[1].body, R"({"kinds":["operator","screen_read","document_ocr"]})");
  EXPECT_EQ(claims[1].authorization, kAuthorization);
  // Right after the admission it claims again, without waiting, for the slots still free.
  ASSERT_TRUE(eventually([&] { return b.script->seen("/tasks/claim").size() == 3; }));
  EXPECT_EQ(b.script->seen("/tasks/claim")[2].body, R"({"kinds":["operator","screen_read","document_ocr"]})");

  ASSERT_TRUE(eventually([&] { return !b.script->seen("/heartbeat").empty(); }));
  auto beat = b.script->seen("/heartbeat")[0];
  EXPECT_EQ(beat.target, "/api/v1/devices/dev-1/tasks/t-1/heartbeat");
  EXPECT_EQ(beat.body, R"({"lease_token":"L-1"})");
  EXPECT_EQ(beat.authorization, kAuthorization);

  ASSERT_TRUE(eventually([&] { return b.worker->worker_status_snapshot().queue == 0; }));
  auto status = b.worker->worker_status_snapshot();
  ASSERT_EQ(status.running.size(), 1u);
  EXPECT_EQ(status.running[0].task_id, "t-1");
  EXPECT_EQ(status.running[0].kind, "document_ocr");
  EXPECT_EQ(status.running[0].bot_name, "Chart bot");
  EXPECT_TRUE(
      std::regex_match(status.running[0].started_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // A result written in any key order goes out sorted, nested objects included.
  core::JsonObject inner{{"y", true}, {"b", core::JsonValue::array({1, "x"})}};
  core::JsonObject outer{{"z", 1}, {"a", core::JsonValue::object_from_members(std::move(inner))}};
  b.host->end_run("t-1", core::JsonValue::object_from_members(std::move(outer)));

  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
  auto reports = b.script->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].target, "/api/v1/devices/dev-1/tasks/t-1/complete");
  EXPECT_EQ(reports[0].body, R"({"lease_token":"L-1","result":{"a":{"b":[1,"x"],"y":true},"z":1}})");
  EXPECT_EQ(reports[0].authorization, kAuthorization);
  EXPECT_TRUE(b.ledger_rows().empty());
  EXPECT_EQ(b.running_count(), 0u);
  EXPECT_EQ(b.slots_in_use(SlotClass::document), 0u);

  auto events = b.host->event_list();
  std::vector<WorkerEvent> task_events;
  for (const auto& e : events) {
    if (std::holds_alternative<event::TaskStarted>(e) || std::holds_alternative<event::TaskFinished>(e)) {
      task_events.push_back(e);
    }
  }
  ASSERT_EQ(task_events.size(), 2u);
  EXPECT_EQ(task_events[0], WorkerEvent(event::TaskStarted{"t-1", "document_ocr", "Chart bot"}));
  EXPECT_EQ(task_events[1],
            WorkerEvent(event::TaskFinished{"t-1", "document_ocr", "Chart bot", "completed", "delivered"}));
  ASSERT_TRUE(eventually([&] { return b.worker->worker_status_snapshot().running.empty(); }));
}

TEST(TaskPipeline, ClaimOffersOnlyKindsWithRoomAndYieldsBusyWhenTheSlotIsTaken) {
  PipelineBench b(10.0);
  b.start();
  b.hold_runs();
  b.script->push_claim({200, claim_reply("t-1", "operator", "L-1")});
  // The service sends a desktop task although only the document class has room.
  b.script->push_claim({200, claim_reply("t-2", "screen_read", "L-2")});
  b.task_available({"operator"});

  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 1; }));
  auto claims = b.script->seen("/tasks/claim");
  ASSERT_GE(claims.size(), 3u);
  EXPECT_EQ(claims[2].body, R"({"kinds":["document_ocr"]})");
  auto yield = b.script->reports()[0];
  EXPECT_EQ(yield.target, "/api/v1/devices/dev-1/tasks/t-2/yield");
  EXPECT_EQ(yield.body, R"({"lease_token":"L-2","reason":"busy"})");
  EXPECT_EQ(b.slots_in_use(SlotClass::desktop), 1u);
  {
    auto g = b.worker->lock_worker();
    ASSERT_EQ(g->running.size(), 1u);
    EXPECT_TRUE(g->running.contains("t-1"));
  }

  b.host->end_run("t-1", core::JsonValue::object());
  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1") == "completed"; }));
  EXPECT_EQ(b.host->run_list().size(), 1u);
  EXPECT_EQ(b.slots_in_use(SlotClass::desktop), 0u);
}

// A task whose claim the ledger cannot record (the disk is full) never runs unrecorded: it goes back
// to the service with the storage sentence, and the next claim runs once there is room.
TEST(TaskPipeline, AClaimTheLedgerCannotRecordIsYieldedWithTheStorageSentenceAndNeverRuns) {
  PipelineBench b(10.0);
  b.start();
  fill_ledger_to_its_limit(*b.ledger);
  if (::testing::Test::HasFatalFailure()) return;
  b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-1")});
  b.task_available({"document_ocr"});

  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 1; }));
  auto yield = b.script->reports()[0];
  EXPECT_EQ(yield.target, "/api/v1/devices/dev-1/tasks/t-1/yield");
  EXPECT_EQ(yield.body, R"({"lease_token":"L-1","reason":"this computer's storage is full"})");
  EXPECT_TRUE(b.host->run_list().empty()) << "a task ran that the ledger did not record";
  EXPECT_EQ(b.running_count(), 0u);
  EXPECT_EQ(b.slots_in_use(SlotClass::document), 0u);

  // The service hands the task straight out again: this computer waits out its pause before it
  // asks, and says why meanwhile, instead of claiming and yielding it over and over.
  std::optional<core::MonoTime> held;
  {
    auto g = b.worker->lock_worker();
    held = g->claims_held_until;
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(g->last_error.has_value());
    EXPECT_TRUE(g->last_error->starts_with(kUnrecordableClaimSentence)) << *g->last_error;
  }
  const auto claims_before = b.script->seen("/tasks/claim").size();
  b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-2")});
  b.task_available({"document_ocr"});
  ASSERT_TRUE(eventually([&] { return b.script->seen("/tasks/claim").size() > claims_before; }, 30s));
  EXPECT_GE(b.clock->now(), *held) << "a claim went out before the pause ended";
}

TEST(TaskPipeline, DuplicateRunningIdIsYieldedBusyAndTheFirstRunKeepsItsEntry) {
  PipelineBench b(10.0);
  b.start();
  b.hold_runs();
  b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-1")});
  // The same task again under a new lease while its first run is still going, with a slot to spare.
  b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-9")});
  b.task_available({"document_ocr"});

  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 1; }));
  auto yield = b.script->reports()[0];
  EXPECT_EQ(yield.target, "/api/v1/devices/dev-1/tasks/t-1/yield");
  EXPECT_EQ(yield.body, R"({"lease_token":"L-9","reason":"busy"})");

  ASSERT_EQ(b.host->run_list().size(), 1u);
  auto first = b.host->run_list()[0];
  {
    auto g = b.worker->lock_worker();
    ASSERT_EQ(g->running.size(), 1u);
    EXPECT_EQ(g->running.at("t-1").control, first->context->control);
  }
  EXPECT_EQ(b.slots_in_use(SlotClass::document), 1u);
  ASSERT_EQ(b.ledger_rows().size(), 1u);
  EXPECT_EQ(b.ledger_rows()[0].task_id, "t-1");

  // The first run goes on under its own lease and clears everything it took.
  auto beats = b.script->seen("/heartbeat").size();
  ASSERT_TRUE(eventually([&] { return b.script->seen("/heartbeat").size() > beats; }));
  EXPECT_EQ(b.script->seen("/heartbeat").back().body, R"({"lease_token":"L-1"})");
  b.host->end_run("t-1", core::JsonValue::object());
  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
  ASSERT_EQ(b.script->reports().size(), 2u);
  EXPECT_EQ(b.script->reports()[1].body, R"({"lease_token":"L-1","result":{}})");
  EXPECT_TRUE(b.ledger_rows().empty());
  EXPECT_EQ(b.running_count(), 0u);
  EXPECT_EQ(b.slots_in_use(SlotClass::document), 0u);
}

TEST(TaskPipeline, CancelFrameFailsTheTaskWithItsReason) {
  PipelineBench b(10.0);
  b.start();
  b.hold_runs();
  b.script->push_claim({200, claim_reply("t-1", "operator", "L-1")});
  b.task_available({"operator"});
  ASSERT_TRUE(eventually([&] { return b.host->run_list().size() == 1; }));

  EXPECT_EQ(b.worker->apply_server_frame(frame::Cancel{"t-1"}), link_continue);

  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
  EXPECT_EQ(b.host->finished_outcome("t-1"), "failed");
  auto reports = b.script->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].target, "/api/v1/devices/dev-1/tasks/t-1/fail");
  EXPECT_EQ(
      reports[0].body,
      R"({"error":{"code":"cancelled","message":"Cancelled."},"lease_token":"L-1","outcome":"failed"})");
  auto run = b.host->run_list()[0];
  EXPECT_TRUE(run->context->control->cancel_flag->load());
  // The run is dropped where it stands rather than waited for.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(b.host->mutex);
    return run->ended;
  }));
  EXPECT_FALSE(run->end.has_value());
  EXPECT_TRUE(b.ledger_rows().empty());
  EXPECT_EQ(b.slots_in_use(SlotClass::desktop), 0u);
}

TEST(TaskPipeline, LostLeaseEndsTheTaskWithoutAReport) {
  PipelineBench b(10.0);
  b.start();
  b.hold_runs();
  b.script->set_heartbeat({409, ""});
  b.script->push_claim({200, claim_reply("t-1", "screen_read", "L-1")});
  b.task_available({"screen_read"});

  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
  EXPECT_EQ(b.host->finished_outcome("t-1"), "stopped");
  EXPECT_EQ(b.script->seen("/heartbeat").size(), 1u);
  EXPECT_TRUE(b.script->reports().empty());
  EXPECT_TRUE(b.ledger_rows().empty());
  EXPECT_TRUE(b.host->run_list()[0]->context->control->cancel_flag->load());
  EXPECT_EQ(b.running_count(), 0u);
  EXPECT_EQ(b.slots_in_use(SlotClass::desktop), 0u);
}

// A document task whose three report attempts all meet a 503, so its outcome is kept back.
void run_task_whose_report_is_given_up(PipelineBench& b) {
  b.start();
  for (int i = 0; i < 3; ++i) b.script->push_report({503, "busy"});
  b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-1")});
  b.task_available({"document_ocr"});
  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
}

// Three failed attempts do not lose the outcome: the report is kept with its body, in memory and in
// the ledger row, and goes out again when the link is next up; a start in between sends it instead
// of offering the task as recovering. (Found by the day soak: a device left running kept the bare
// row, and the service never had the outcome, until the program restarted.)
TEST(TaskPipeline, GivenUpReportIsKeptAndSentAgainWhenTheLinkIsNextUp) {
  core::LogCapture log(kWorkerLogTarget);
  PipelineBench b(10.0);
  run_task_whose_report_is_given_up(b);
  if (HasFatalFailure()) return;
  EXPECT_EQ(b.host->finished_outcome("t-1"), "completed");
  // The page is told the outcome was kept, to be sent: "completed" alone would read as delivered.
  std::optional<std::string> said;
  for (const auto& e : b.host->event_list()) {
    if (const auto* f = std::get_if<event::TaskFinished>(&e); f && f->task_id == "t-1") said = f->report;
  }
  EXPECT_EQ(said, "kept");
  auto reports = b.script->reports();
  ASSERT_EQ(reports.size(), 3u);
  // Pauses of 0, 1 and 3 s: attempts at 0, 1 and 4 s. The lower bounds are exact; the upper ones
  // leave room for a slow loopback request.
  auto first_gap = reports[1].at - reports[0].at;
  auto second_gap = reports[2].at - reports[1].at;
  EXPECT_GE(first_gap, 1s);
  EXPECT_LT(first_gap, 2500ms);
  EXPECT_GE(second_gap, 3s);
  EXPECT_LT(second_gap, 4500ms);
  std::size_t failures = 0;
  for (const auto& line : log.lines()) {
    if (line.message == "device task report failed: server error 503") {
      ++failures;
      EXPECT_EQ(line.level, spdlog::level::info);
    }
  }
  EXPECT_EQ(failures, 3u);

  // The run is cleared away all the same; its report waits in the ledger row, body and all.
  EXPECT_EQ(b.running_count(), 0u);
  EXPECT_EQ(b.slots_in_use(SlotClass::document), 0u);
  auto rows = b.ledger_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].task_id, "t-1");
  ASSERT_TRUE(rows[0].undelivered);
  EXPECT_EQ(rows[0].undelivered->action, "complete");
  EXPECT_EQ(rows[0].undelivered->body, reports[0].body);
  EXPECT_EQ(rows[0].undelivered->reason, "the service could not be reached");
  EXPECT_TRUE(b.worker->credential()) << "a network failure is not a rejected credential";

  // A start before the link comes back sends it, and offers nothing as recovering.
  {
    auto next_host = std::make_shared<RecordingHost>();
    WorkerConfig config;
    config.app_version = "26.1.0";
    config.platform = "linux";
    auto next = Worker::new_worker(next_host, std::move(config));
    auto reopened = ledger_schema(b.ledger_path(), ledger_key()).value();
    ASSERT_TRUE(Worker::start_worker(next, b.credential(), reopened));
    EXPECT_TRUE(next->hello_snapshot().state.recovering.empty());
    EXPECT_EQ(next->outbox().holds_task("t-1"), true);
  }

  // The link up again: the same report goes out once more, and only once, and the row goes.
  ASSERT_TRUE(b.worker->clear_recovered_entries({1, "dev-1", 30, {}}, Transport::long_poll, {}).has_value());
  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 4 && b.ledger_rows().empty(); })) << "reports " << b.script->reports().size() << ", ledger rows " << b.ledger_rows().size() << ", undelivered " << b.worker->outbox().size();
  EXPECT_EQ(b.script->reports()[3].target, reports[0].target);
  EXPECT_EQ(b.script->reports()[3].body, reports[0].body);
  EXPECT_TRUE(eventually([&] { return b.worker->outbox().empty(); }));
  ASSERT_TRUE(b.worker->clear_recovered_entries({1, "dev-1", 30, {}}, Transport::long_poll, {}).has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.script->reports().size(), 4u);
}

// On a link that stays up, a kept report does not wait for the next welcome: the link's next
// heartbeat sends it, once, however many heartbeats follow.
TEST(TaskPipeline, GivenUpReportGoesOutAtTheNextHeartbeatOfALinkThatStaysUp) {
  PipelineBench b(10.0);
  run_task_whose_report_is_given_up(b);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return b.ledger_rows().size() == 1 && b.ledger_rows()[0].undelivered; }));
  ASSERT_EQ(b.script->reports().size(), 3u);

  b.worker->link_heartbeat();
  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 4 && b.ledger_rows().empty(); }));
  EXPECT_EQ(b.script->reports()[3].body, b.script->reports()[0].body);
  ASSERT_TRUE(eventually([&] { return b.worker->outbox().empty(); }));
  b.worker->link_heartbeat();
  b.worker->link_heartbeat();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.script->reports().size(), 4u);
}

// A sign-out sends the kept outcome reports first, while the credential still holds; one the service
// still does not take is dropped, and the user hears so: in the status the sign-out answers with and
// in a notification, never only in the log.
TEST(TaskPipeline, SignOutDeliversKeptReportsFirstAndSaysWhatItCouldNot) {
  struct Case {
    const char* name;
    std::vector<unsigned> answers;  // the service's answers to the sign-out's attempts
    bool delivered;
  };
  for (const auto& c :
       {Case{"the service takes it", {200}, true}, Case{"the service still fails", {503, 503, 503}, false}}) {
    SCOPED_TRACE(c.name);
    core::LogCapture log(kWorkerLogTarget);
    PipelineBench b(10.0);
    run_task_whose_report_is_given_up(b);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return b.worker->outbox().size() == 1; }));
    ASSERT_EQ(b.script->reports().size(), 3u);
    for (auto code : c.answers) b.script->push_report({code, code == 200 ? "" : "busy"});

    WorkerState state;
    ASSERT_TRUE(state.cell.set(b.worker));
    auto answer = b.rt.block_on(worker_sign_out(state), kDeadline);
    ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "did not finish");
    auto reports = b.script->reports();
    ASSERT_EQ(reports.size(), 3u + c.answers.size()) << "sent again before the credential went";
    EXPECT_EQ(reports.back().body, reports[0].body);
    EXPECT_TRUE(b.worker->outbox().empty());
    EXPECT_TRUE(b.ledger_rows().empty());

    const auto status = core::parse_json((*answer)->json).value();
    const auto* said = status.find("last_error");
    ASSERT_NE(said, nullptr);
    std::vector<Notice> notices;
    {
      std::lock_guard lock(b.host->mutex);
      notices = b.host->notices;
    }
    if (c.delivered) {
      EXPECT_TRUE(said->is_null());
      EXPECT_TRUE(notices.empty());
      EXPECT_FALSE(log.contains("device task outcome lost"));
    } else {
      const auto sentence = reports_dropped_sentence(1);
      EXPECT_EQ(said->as_string(), sentence);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].body, sentence);
      EXPECT_TRUE(log.contains("device task outcome lost: task t-1: signed out before the service took it"));
    }
  }
}

// The service handed the task out again under a new lease while the old run's report was kept: the
// new run's row is its own, and the old report's late 409 does not delete it.
TEST(TaskPipeline, AReclaimAndTheOldReportsLate409LeaveTheNewRunsRow) {
  PipelineBench b(10.0);
  b.start();
  b.hold_runs();
  // The first run stops as signed out (a yield, so the task may run again) and its report is kept.
  for (int i = 0; i < 3; ++i) b.script->push_report({503, "busy"});
  b.script->set_heartbeat({401, ""});
  b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-1")});
  b.task_available({"document_ocr"});
  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
  EXPECT_EQ(b.host->finished_outcome("t-1"), "yielded");
  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 3 && b.ledger_rows().size() == 1; }));
  b.script->set_heartbeat({200, R"({"lease_expires_at":"later"})"});

  b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-2")});
  b.task_available({"document_ocr"});
  ASSERT_TRUE(eventually([&] { return b.host->run_list().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return b.ledger_rows().size() == 2; })) << "the new run's row overwrote the kept report";

  b.script->push_report({409, ""});
  b.worker->link_heartbeat();
  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 4 && b.worker->outbox().empty(); }));
  ASSERT_TRUE(eventually([&] { return b.ledger_rows().size() == 1; }));
  auto rows = b.ledger_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].lease_token, "L-2");
  EXPECT_FALSE(rows[0].undelivered);

  b.host->end_run("t-1", core::JsonValue::object());
  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 5 && b.ledger_rows().empty(); }));
}

// A report the service does not take: a rejected credential keeps it until the device signs in
// again; a forbidden or unknown task loses it, and says which task's outcome was lost.
TEST(TaskPipeline, AnUntakenReportIsKeptForTheNextSignInOrLoggedAsLost) {
  struct Case {
    const char* name;
    unsigned first;                   // the answer to the report
    std::optional<unsigned> after;    // the answer once the device signed in again (401 only)
    std::optional<std::string> lost;  // the one log line of a lost outcome
  };
  const std::vector<Case> cases = {
      {"rejected, then taken after the sign-in", 401, 200, std::nullopt},
      {"rejected, then unknown after the sign-in", 401, 404,
       "device task outcome lost: task t-1: device endpoint not found"},
      {"forbidden", 403, std::nullopt, "device task outcome lost: task t-1: device access forbidden"},
      {"unknown", 404, std::nullopt, "device task outcome lost: task t-1: device endpoint not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::LogCapture log(kWorkerLogTarget);
    PipelineBench b(10.0);
    b.start();
    b.script->push_report({c.first, ""});
    if (c.after) b.script->push_report({*c.after, ""});
    const auto generation = b.worker->worker_generation().current();
    b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-1")});
    b.task_available({"document_ocr"});
    ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
    ASSERT_EQ(b.script->reports().size(), 1u);

    if (c.first == 401) {
      // Kept with its reason, and the link stops as for a rejected credential.
      auto rows = b.ledger_rows();
      ASSERT_EQ(rows.size(), 1u);
      ASSERT_TRUE(rows[0].undelivered);
      EXPECT_EQ(rows[0].undelivered->reason, "device credential rejected");
      EXPECT_EQ(rows[0].undelivered->action, "complete");
      EXPECT_EQ(rows[0].undelivered->body, b.script->reports()[0].body);
      EXPECT_FALSE(b.worker->credential());
      EXPECT_GT(b.worker->worker_generation().current(), generation);
      EXPECT_EQ(b.worker->worker_status_snapshot().last_error,
                "Quorval couldn't verify this computer. Sign in again to keep working with bots.");

      WorkerState state;
      ASSERT_TRUE(state.cell.set(b.worker));
      const auto cred = b.credential();
      auto signed_in = b.rt.block_on(
          worker_set_credential(state, cred.base.href(), cred.device_id, cred.token, cred.user_id),
          kDeadline);
      ASSERT_TRUE(signed_in && *signed_in) << (signed_in && !*signed_in ? signed_in->error() : "");
      ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 2 && b.ledger_rows().empty(); }));
      // The same report went out once more, and only once.
      EXPECT_EQ(b.script->reports()[1].target, b.script->reports()[0].target);
      EXPECT_EQ(b.script->reports()[1].body, b.script->reports()[0].body);
      EXPECT_TRUE(eventually([&] { return b.worker->outbox().empty(); }));
      EXPECT_TRUE(b.worker->credential());
    }
    EXPECT_EQ(b.script->reports().size(), c.after ? 2u : 1u);
    EXPECT_TRUE(b.ledger_rows().empty());
    std::vector<std::string> lost;
    for (const auto& line : log.lines()) {
      if (line.message.starts_with("device task outcome lost")) lost.push_back(line.message);
    }
    EXPECT_EQ(lost, c.lost ? std::vector<std::string>{*c.lost} : std::vector<std::string>{});
  }
}

// A 401 on the heartbeat is the device signed out, not the lease lost: a task in the middle of a
// change ends uncertain with its report kept for the next sign-in, and when the service hands the
// task out again (its lease ran out meanwhile) this device answers with that report instead of a
// second run.
TEST(TaskPipeline, AHeartbeat401MidChangeEndsUncertainAndTheTaskNeverRunsHereAgain) {
  core::LogCapture log(kWorkerLogTarget);
  PipelineBench b(10.0);
  b.start();
  b.hold_runs();
  b.script->push_claim({200, claim_reply("t-1", "screen_read", "L-1")});
  b.task_available({"screen_read"});
  ASSERT_TRUE(eventually([&] { return b.host->run_list().size() == 1; }));
  b.host->run_list()[0]->context->change_in_progress.store(true);
  b.script->push_report({401, ""});
  b.script->set_heartbeat({401, ""});

  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
  EXPECT_EQ(b.host->finished_outcome("t-1"), "uncertain");
  ASSERT_EQ(b.script->reports().size(), 1u);
  EXPECT_TRUE(b.script->reports()[0].target.ends_with("/tasks/t-1/fail"));
  EXPECT_EQ(b.script->reports()[0].body,
            R"({"error":{"code":"signed_out","message":"Stopped while a change was being made; check the result."},)"
            R"("lease_token":"L-1","outcome":"uncertain"})");
  auto rows = b.ledger_rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].undelivered);
  EXPECT_EQ(rows[0].undelivered->reason, "device credential rejected");
  EXPECT_FALSE(b.worker->credential());

  // Signed in again after the lease ran out: the kept report meets a 409, as the task went back.
  b.script->push_report({409, ""});
  WorkerState state;
  ASSERT_TRUE(state.cell.set(b.worker));
  const auto cred = b.credential();
  auto signed_in = b.rt.block_on(
      worker_set_credential(state, cred.base.href(), cred.device_id, cred.token, cred.user_id), kDeadline);
  ASSERT_TRUE(signed_in && *signed_in);
  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 2 && b.worker->outbox().empty(); }));
  ASSERT_TRUE(eventually([&] { return b.ledger_rows().empty(); }));

  // Handed out again to this device: answered with how the first run ended, not run a second time.
  b.script->push_claim({200, claim_reply("t-1", "screen_read", "L-2")});
  b.task_available({"screen_read"});
  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 3; }));
  EXPECT_TRUE(b.script->reports()[2].target.ends_with("/tasks/t-1/fail"));
  EXPECT_EQ(b.script->reports()[2].body,
            R"({"error":{"code":"signed_out","message":"Stopped while a change was being made; check the result."},)"
            R"("lease_token":"L-2","outcome":"uncertain"})");
  EXPECT_EQ(b.host->run_list().size(), 1u);
  EXPECT_TRUE(b.ledger_rows().empty());
}

// A 409 that says the task has already ended answers a report whose earlier send reached the
// service: it counts as delivered, and no outcome is said to be lost.
TEST(TaskPipeline, A409SayingTheTaskEndedCountsAsDelivered) {
  core::LogCapture log(kWorkerLogTarget);
  PipelineBench b(10.0);
  b.start();
  b.script->push_report({503, "busy"});
  b.script->push_report({409, R"({"detail":"Lease lost","state":"completed"})"});
  b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-1")});
  b.task_available({"document_ocr"});
  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
  std::optional<std::string> said;
  for (const auto& e : b.host->event_list()) {
    if (const auto* f = std::get_if<event::TaskFinished>(&e); f && f->task_id == "t-1") said = f->report;
  }
  EXPECT_EQ(said, "delivered");
  EXPECT_EQ(b.script->reports().size(), 2u);
  EXPECT_TRUE(b.ledger_rows().empty());
  EXPECT_TRUE(b.worker->outbox().empty());
  for (const auto& line : log.lines()) EXPECT_FALSE(line.message.starts_with("device task outcome lost"));
}

// What a claim can bring back besides a task to run, one after the other on one scheduler.
TEST(TaskPipeline, ClaimRefusalsAndFailures) {
  core::LogCapture log(kWorkerLogTarget);
  PipelineBench b(10.0);
  b.start();
  struct Case {
    quorval::test::DeviceAnswer claim;
    const char* logged;  // the line this claim leaves, or none
  };
  const Case cases[] = {
      {{200, claim_reply(std::string(65, 'a'), "operator", "L-1")},
       "ignoring a device task with an invalid id"},
      {{200, claim_reply("", "operator", "L-1")}, "ignoring a device task with an invalid id"},
      {{200, claim_reply("a.b", "operator", "L-1")}, "ignoring a device task with an invalid id"},
      {{200, claim_reply("t-browser", "browser", "L-7")}, nullptr},
      {{401, ""}, "device task claim failed: device credential rejected"},
      {{200, ""}, "device task claim failed: server error 200"},
      {{200, R"({"task":{"id":"t-x"}})"}, "device task claim failed: server error 200"},
  };
  std::size_t claims = b.script->seen("/tasks/claim").size();
  for (const auto& c : cases) {
    log.clear();
    b.script->push_claim(c.claim);
    b.task_available({"operator"});
    ASSERT_TRUE(eventually([&] { return b.script->seen("/tasks/claim").size() == claims + 1; }))
        << c.claim.body;
    ++claims;
    if (c.logged) {
      EXPECT_TRUE(eventually([&] { return log.contains(c.logged); })) << c.claim.body;
    }
  }
  // One more claim: every case above has finished whatever it sent.
  b.task_available({"operator"});
  ASSERT_TRUE(eventually([&] { return b.script->seen("/tasks/claim").size() == claims + 1; }));
  ASSERT_TRUE(eventually([&] { return b.worker->worker_status_snapshot().queue == 0; }));

  auto reports = b.script->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].target, "/api/v1/devices/dev-1/tasks/t-browser/fail");
  EXPECT_EQ(
      reports[0].body,
      R"({"error":{"code":"unsupported_kind","message":"This version of Quorval cannot run this kind of task."},)"
      R"("lease_token":"L-7","outcome":"failed"})");
  EXPECT_TRUE(b.host->run_list().empty());
  EXPECT_EQ(b.running_count(), 0u);
  EXPECT_EQ(b.slots_in_use(SlotClass::desktop), 0u);
}

// A claim that finds nothing clears the kinds it asked for, but not one announced while it was in
// flight: the service may have queued that task after answering.
TEST(TaskPipeline, AnAnnouncementDuringAClaimStaysQueuedWhenTheClaimFindsNothing) {
  PipelineBench b(10.0);
  b.start();
  b.script->hold_claims(true);
  b.task_available({"operator"});
  ASSERT_TRUE(eventually([&] { return b.script->seen("/tasks/claim").size() == 2; }));
  b.task_available({"document_ocr"});
  EXPECT_EQ(b.worker->worker_status_snapshot().queue, 2u);
  // Paused, so the wake-up the announcement left makes no further claim.
  b.worker->set_paused(true);
  b.script->hold_claims(false);
  ASSERT_TRUE(eventually([&] { return b.worker->worker_status_snapshot().queue < 2; }));
  EXPECT_EQ(b.worker->worker_status_snapshot().queue, 1u);
  EXPECT_EQ(b.script->seen("/tasks/claim").size(), 2u);
}

TEST(TaskPipeline, NothingIsClaimedWhilePausedAndResumeClaimsAgain) {
  PipelineBench b(10.0);
  b.start();
  b.worker->set_paused(true);
  b.task_available({"document_ocr"});
  EXPECT_EQ(b.worker->worker_status_snapshot().queue, 1u);
  // Time for the woken scheduler to look (5 s on the bench's clock): it claims nothing.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(b.script->seen("/tasks/claim").size(), 1u);
  b.worker->set_paused(false);
  ASSERT_TRUE(eventually([&] { return b.script->seen("/tasks/claim").size() >= 2; }));
  EXPECT_EQ(b.script->seen("/tasks/claim")[1].body, R"({"kinds":["operator","screen_read","document_ocr"]})");
  ASSERT_TRUE(eventually([&] { return b.worker->worker_status_snapshot().queue == 0; }));
}

// A claim sent before a stop brings its task back after the stop, and after a resume too: the task
// is handed back, never run.
TEST(TaskPipeline, ATaskClaimedBeforeAStopIsHandedBackEvenAfterAResume) {
  PipelineBench b(10.0);
  b.start();
  b.script->hold_claims(true);
  b.script->push_claim({200, claim_reply("t-1", "document_ocr", "L-1")});
  b.task_available({"document_ocr"});
  ASSERT_TRUE(eventually([&] { return b.script->seen("/tasks/claim").size() == 2; }));
  b.worker->stop_switch().halt(StopSource::server);
  ASSERT_TRUE(b.worker->set_paused(false));
  b.script->hold_claims(false);

  ASSERT_TRUE(eventually([&] { return b.script->reports().size() == 1; }));
  EXPECT_EQ(b.script->reports()[0].target, "/api/v1/devices/dev-1/tasks/t-1/yield");
  EXPECT_EQ(b.script->reports()[0].body, R"({"lease_token":"L-1","reason":"busy"})");
  EXPECT_TRUE(b.host->run_list().empty());
  EXPECT_EQ(b.running_count(), 0u);
}

// A run that ends just as a stop lands is not reported done: the stop wins, and as the run had ended
// its effect is not known to be undone.
TEST(TaskPipeline, ARunEndingAsTheStopLandsIsNotReportedDone) {
  PipelineBench b(10.0);
  b.start();
  b.hold_runs();
  b.script->push_claim({200, claim_reply("t-1", "operator", "L-1")});
  b.task_available({"operator"});
  ASSERT_TRUE(eventually([&] { return b.host->run_list().size() == 1; }));
  auto& stop = b.worker->stop_switch();
  stop.observe_commit_points([&](CommitPoint p) {
    if (p == CommitPoint::report) stop.halt(StopSource::desktop);
  });
  b.host->end_run("t-1", core::JsonValue::object());
  ASSERT_TRUE(eventually([&] { return b.host->finished_outcome("t-1").has_value(); }));
  EXPECT_EQ(b.host->finished_outcome("t-1"), "uncertain");
  auto reports = b.script->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].target, "/api/v1/devices/dev-1/tasks/t-1/fail");
  EXPECT_NE(reports[0].body.find(R"("code":"stopped_by_user")"), std::string::npos) << reports[0].body;
  EXPECT_NE(reports[0].body.find(R"("outcome":"uncertain")"), std::string::npos) << reports[0].body;
  stop.observe_commit_points({});
}

}  // namespace
}  // namespace quorval::worker
