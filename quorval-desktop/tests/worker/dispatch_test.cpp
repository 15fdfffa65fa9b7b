// The executors behind run_device_task: their payload rules, the document and screen reads through
// the stand-in helper, and the consent wait with its four endings.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/runtime.h"
#include "operator/native_fake.h"
#include "support/eventually.h"
#include "support/json_values.h"
#include "support/small_filesystem.h"
#include "worker/dispatch/task_dispatch.h"
#include "worker/lease_heartbeat.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::FakeNative;
using Result = std::expected<core::JsonValue, TaskError>;

core::JsonValue parse(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(core::JsonValue());
}

using quorval::testing::as_json;
using quorval::testing::eventually;

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    WorkerConfig config;
    config.clock = clock;
    config.blocking = &rt.blocking();
    worker = Worker::new_worker(host, std::move(config));
    fs::create_directories(dir.path() / "grant");
    fs::create_directories(dir.path() / "tmp");
    auto granted = worker->grant_folder(dir.path() / "grant");
    EXPECT_TRUE(granted.has_value());
    grant_id = granted.value_or(FolderGrant{}).id;
    auto cmd = fake.program().string() + " --make-pdf '" + (dir.path() / "grant" / "a.pdf").string() +
               "' 'Hello there'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~Dispatch() override { rt.shutdown(); }

  dispatch::DispatchServices services() {
    dispatch::DispatchServices s;
    s.blocking = &rt.blocking();
    s.helper = operator_::platform::NativeHelper(nullptr, fake.options());
    s.operator_state = operator_state;
    s.temp_root = dir.path() / "tmp";
    return s;
  }
  std::shared_ptr<TaskContext> context(std::string id = "task-1") {
    auto c = std::make_shared<TaskContext>();
    c->task_id = std::move(id);
    c->bot_name = "Scribe";
    c->worker = worker;
    return c;
  }
  core::TaskHandle<Result> start(std::string kind, std::string_view payload,
                                 std::shared_ptr<TaskContext> ctx) {
    return rt.spawn(dispatch::run_device_task(std::move(kind), parse(payload), std::move(ctx), services()));
  }
  Result run(std::string kind, std::string_view payload, std::shared_ptr<TaskContext> ctx = nullptr) {
    auto handle = start(std::move(kind), payload, ctx ? ctx : context());
    auto done = handle.join_blocking(10s);
    EXPECT_TRUE(done.has_value());
    return done.value_or(std::unexpected(TaskError{"test", "did not finish"}));
  }
  std::string doc(const std::string& extra = "") {
    return R"({"grant_id":")" + grant_id + R"(","relative_path":"a.pdf")" + extra + "}";
  }
  json last_request() const {
    auto r = fake.requests();
    return r.empty() ? json() : json::parse(r.back());
  }
  std::vector<event::ConsentNeeded> consent_events() {
    std::lock_guard lock(host->mutex);
    std::vector<event::ConsentNeeded> out;
    for (const auto& e : host->events) {
      if (auto* c = std::get_if<event::ConsentNeeded>(&e)) out.push_back(*c);
    }
    return out;
  }
  std::size_t notices() {
    std::lock_guard lock(host->mutex);
    return host->notices.size();
  }
  std::size_t waiters() { return worker->lock_worker()->consent_waiters.size(); }

  test::TempDir dir;
  FakeNative fake;
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<operator_::OperatorState> operator_state = std::make_shared<operator_::OperatorState>();
  std::shared_ptr<Worker> worker;
  std::string grant_id;
  core::Runtime rt{{.worker_threads = 2, .blocking_threads = 2, .clock = nullptr}};
};

TEST_F(Dispatch, KindsAreComparedExactly) {
  for (std::string kind : {"Document_OCR", "document_ocr ", "", "browser", "SCREEN_READ"}) {
    auto got = run(kind, doc());
    ASSERT_FALSE(got.has_value()) << kind;
    EXPECT_EQ(got.error(),
              (TaskError{"unsupported_kind", "This version of Quorval cannot run this kind of task."}));
  }
}

TEST_F(Dispatch, TheDocumentPayloadIsReadLenientlyButStrictlyTyped) {
  const TaskError malformed{"invalid_payload", "The document task is malformed."};
  const TaskError unknown_mode{"invalid_payload", "Unknown document reading mode."};
  const TaskError not_granted{"folder_not_granted", "That folder is not granted on this computer."};
  struct Case {
    std::string payload;
    std::optional<TaskError> error;  // none: the document is read
  };
  const std::vector<Case> cases = {
      {R"({"grant_id":")" + grant_id + R"("})", malformed},
      {R"({"relative_path":"a.pdf"})", malformed},
      {"\"a.pdf\"", malformed},
      {doc(R"(,"max_chars":-1)"), malformed},
      {doc(R"(,"max_chars":2.5)"), malformed},
      {doc(R"(,"max_chars":"5")"), malformed},
      {doc(R"(,"mode":5)"), malformed},
      {R"({"grant_id":"fg_nope","relative_path":"a.pdf","mode":"OCR"})", unknown_mode},
      {doc(R"(,"mode":"auto ")"), unknown_mode},
      {R"({"grant_id":"fg_nope","relative_path":"a.pdf"})", not_granted},
      {doc(R"(,"mode":null,"max_chars":null,"extra":[1])"), std::nullopt},
      {R"([")" + grant_id + R"(","a.pdf",null,null])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = run("document_ocr", c.payload);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(as_json(*got)["text"], "Hello there");
    }
  }
}

TEST_F(Dispatch, TheLimitIsHeldBetweenOneAnd200000Characters) {
  struct Case {
    std::string extra;
    std::uint64_t sent;
    std::string text;
  };
  const std::vector<Case> cases = {{"", 200000, "Hello there"},
                                   {R"(,"max_chars":null)", 200000, "Hello there"},
                                   {R"(,"max_chars":0)", 1, "H"},
                                   {R"(,"max_chars":5)", 5, "Hello"},
                                   {R"(,"max_chars":1000000)", 200000, "Hello there"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto got = run("document_ocr", doc(c.extra));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(last_request()["max_chars"], c.sent);
    EXPECT_EQ(as_json(*got)["text"], c.text);
  }
}

TEST_F(Dispatch, AGrantRevokedOrAWorkerGoneReadsAsNotGranted) {
  auto ctx = context();
  ASSERT_TRUE(worker->revoke_folder(grant_id));
  auto revoked = run("document_ocr", doc(), ctx);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().code, "folder_not_granted");

  auto orphan = std::make_shared<TaskContext>();
  orphan->task_id = "t";
  auto gone = run("document_ocr", doc(), orphan);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "folder_not_granted");
}

// A revocation made on a full disk is never undone by a restart: the restarted worker refuses a task
// for the folder, while a folder still granted is read as before.
TEST_F(Dispatch, AFolderRevokedOnAFullDiskStaysRefusedAfterARestart) {
  quorval::test::SmallFilesystem small(dir.path() / "small");
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  ASSERT_TRUE(small.mounted()) << "the small filesystem could not be mounted";
  fs::create_directories(dir.path() / "other");
  fs::copy_file(dir.path() / "grant" / "a.pdf", dir.path() / "other" / "a.pdf");
  auto make = [&] {
    WorkerConfig config;
    config.settings_path = dir.path() / "small" / "app" / "device-worker.json";
    config.clock = clock;
    config.blocking = &rt.blocking();
    return Worker::new_worker(host, std::move(config));
  };
  auto first = make();
  auto revoked = first->grant_folder(dir.path() / "grant");
  auto kept = first->grant_folder(dir.path() / "other");
  ASSERT_TRUE(revoked && kept);
  small.fill();
  ASSERT_TRUE(first->revoke_folder(revoked->id)) << "kept without new space";
  first.reset();

  worker = make();  // the restart, on the still full disk
  auto doc_in = [](const std::string& id) {
    return R"({"grant_id":")" + id + R"(","relative_path":"a.pdf"})";
  };
  auto refused = run("document_ocr", doc_in(revoked->id));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "folder_not_granted");
  auto read = run("document_ocr", doc_in(kept->id));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(as_json(*read)["text"], "Hello there");

  // Once there is room the settings file takes the revocation; restarts go on refusing the folder.
  small.make_room();
  worker = make();
  const auto on_disk = load_settings(dir.path() / "small" / "app" / "device-worker.json").folder_grants;
  ASSERT_EQ(on_disk.size(), 1u) << "saved at the start that found room";
  EXPECT_EQ(on_disk[0].id, kept->id);
  EXPECT_EQ(run("document_ocr", doc_in(revoked->id)).error().code, "folder_not_granted");
}

TEST_F(Dispatch, TheTasksCancelFlagStopsTheHelperRequest) {
  fake.scenario({{"operations", {{"pdf_text", {{"delay_ms", 30000}}}}}});
  auto ctx = context();
  auto handle = start("document_ocr", doc(), ctx);
  ASSERT_TRUE(fake.wait_for_requests(1));
  ctx->control->cancel_flag->store(true);
  auto done = handle.join_blocking(5s);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  EXPECT_EQ(done->error(),
            (TaskError{"extraction_failed", std::string(operator_::platform::sentence::kCancelled)}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

class ScreenRead : public Dispatch {
 protected:
  void screen(json s) { fake.scenario({{"screen", std::move(s)}}); }
};

TEST_F(ScreenRead, ReadsTheForegroundWithOrWithoutAHint) {
  screen({{"application", "Microsoft Word"},
          {"window_title", "Referral - Excel copy"},
          {"visible_text", "Dear colleague"},
          {"ocr_blocks", json::array({{{"text", "Signed"},
                                       {"confidence", 0.9},
                                       {"bounds", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}})},
          {"screenshot_hash", std::string(64, 'a')}});
  const json want = {{"app", "Microsoft Word"},
                     {"hash", std::string(64, 'a')},
                     {"text", "Dear colleague Signed"},
                     {"window_title", "Referral - Excel copy"}};
  for (std::string payload :
       {"{}", R"({"app_hint":null})", R"({"app_hint":"  WORD "})", R"({"app_hint":"   "})",
        R"({"app_hint":"soft"})", "[1,2]", R"({"app_hint":7})", "\"word\""}) {
    SCOPED_TRACE(payload);
    auto got = run("screen_read", payload);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(as_json(*got), want);
  }
  // A hint found only in the window title is not the application.
  for (std::string payload : {R"({"app_hint":"excel"})", R"({"app_hint":"Referral"})"}) {
    auto got = run("screen_read", payload);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              (TaskError{"app_not_foreground", "The expected app is not in front on this computer."}));
  }
}

TEST_F(ScreenRead, AMissingWindowTitleIsNullAndTheTextIsBounded) {
  screen({{"application", "Notes"}, {"visible_text", std::string(200001, 'x')}});
  auto got = run("screen_read", "{}");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  auto j = as_json(*got);
  EXPECT_TRUE(j["window_title"].is_null());
  EXPECT_EQ(j["text"].get<std::string>().size(), 200000u);
  EXPECT_FALSE(j.contains("truncated"));
}

TEST_F(ScreenRead, ABusyOperatorOrAMissingHelperFailsTheCapture) {
  screen({{"application", "Notes"}});
  {
    auto held = operator_state->native_operation_guard();
    ASSERT_TRUE(held.has_value());
    auto busy = run("screen_read", "{}");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), (TaskError{"capture_failed", std::string(operator_::kNativeOperationBusy)}));
  }
  EXPECT_TRUE(fake.requests().empty());
  fake.scenario({{"operations", {{"observe", {{"reply", {{"ok", false}, {"error", "no window"}}}}}}}});
  auto failed = run("screen_read", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "capture_failed");

  operator_state.reset();
  auto no_state = run("screen_read", "{}");
  ASSERT_FALSE(no_state.has_value());
  EXPECT_EQ(no_state.error(), (TaskError{"capture_failed", "The screen capture stopped unexpectedly."}));
}

class Consent : public Dispatch {
 protected:
  // Starts an operator task and waits until its question is asked.
  core::TaskHandle<Result> ask(std::shared_ptr<TaskContext> ctx,
                               std::string payload = R"({"app":"Epic","estimate_s":90})") {
    auto before = consent_events().size();
    auto handle = start("operator", payload, std::move(ctx));
    EXPECT_TRUE(eventually([&] { return consent_events().size() > before; }));
    return handle;
  }
  Result finish(core::TaskHandle<Result>& handle) {
    auto done = handle.join_blocking(5s);
    EXPECT_TRUE(done.has_value());
    return done.value_or(std::unexpected(TaskError{"test", "did not finish"}));
  }
};

TEST_F(Consent, AnAnswerEndsTheWaitAndIsDeliveredOnce) {
  auto handle = ask(context("t-allow"));
  ASSERT_TRUE(worker->answer_consent("t-allow", true).has_value());
  auto allowed = finish(handle);
  ASSERT_FALSE(allowed.has_value());
  EXPECT_EQ(allowed.error(),
            (TaskError{"operator_unavailable",
                       "Bots can't operate apps on this computer in this version of Quorval."}));
  EXPECT_EQ(worker->answer_consent("t-allow", true).error(), kNoConsentWaiter);
  EXPECT_EQ(waiters(), 0u);

  auto denied_handle = ask(context("t-deny"));
  ASSERT_TRUE(worker->answer_consent("t-deny", false).has_value());
  auto denied = finish(denied_handle);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), (TaskError{"consent_denied", "The person declined on this computer."}));
}

TEST_F(Consent, NobodyAnsweringForFiveMinutesTimesOut) {
  auto handle = ask(context());
  clock->advance(299s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.is_finished());
  clock->advance(1s);
  auto got = finish(handle);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (TaskError{"consent_timeout", "Nobody answered on this computer."}));
  EXPECT_EQ(waiters(), 0u);
}

TEST_F(Consent, TheLeaseSignalCancelsTheWaitAndAStopAllDenies) {
  auto ctx = context();
  auto handle = ask(ctx);
  core::watch_set_once(ctx->control->stop_state, static_cast<std::uint8_t>(LeaseSignal::cancelled));
  auto got = finish(handle);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (TaskError{"cancelled", "Cancelled."}));
  EXPECT_EQ(worker->answer_consent("task-1", true).error(), kNoConsentWaiter);

  // Cancel-all takes the question out and answers it with a deny.
  auto second = ask(context("task-2"));
  worker->cancel_all_tasks(LeaseSignal::stopped_by_user);
  auto stopped = finish(second);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "consent_denied");
}

TEST_F(Consent, TheQuestionCarriesTheTaskAndTheNotificationFollowsThePreference) {
  const std::string app = std::string(100, 'A') + "\n" + std::string(100, 'B');
  auto handle = ask(context(), json{{"app", app}}.dump());
  auto events = consent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (event::ConsentNeeded{"task-1", "Scribe", std::string(80, 'A'), 0}));
  // The notice follows the event.
  EXPECT_TRUE(eventually([&] { return notices() == 1u; }));
  ASSERT_TRUE(worker->answer_consent("task-1", false).has_value());
  (void)finish(handle);

  worker->lock_worker()->settings.preferences.notifications = false;
  auto quiet = ask(context("task-2"), R"({"app":"Line\nbreak","estimate_s":3,"x":true})");
  EXPECT_EQ(consent_events().back(), (event::ConsentNeeded{"task-2", "Scribe", "Line\nbreak", 3}));
  EXPECT_EQ(notices(), 1u);
  ASSERT_TRUE(worker->answer_consent("task-2", true).has_value());
  (void)finish(quiet);
}

TEST_F(Consent, AMalformedPayloadFailsBeforeAnyQuestion) {
  for (std::string payload :
       {"{}", R"({"app":null})", R"({"app":"Epic","estimate_s":null})", R"({"app":"Epic","estimate_s":-1})",
        R"({"app":"Epic","estimate_s":"3"})", "[]"}) {
    SCOPED_TRACE(payload);
    auto got = run("operator", payload);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (TaskError{"invalid_payload", "The operator task is malformed."}));
  }
  EXPECT_TRUE(consent_events().empty());
  auto orphan = std::make_shared<TaskContext>();
  orphan->task_id = "t";
  auto gone = run("operator", R"({"app":"Epic"})", orphan);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), (TaskError{"cancelled", "Cancelled."}));
}

}  // namespace
}  // namespace quorval::worker
