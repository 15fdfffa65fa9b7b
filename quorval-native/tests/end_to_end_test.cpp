// The program's own paths with the real helper: a device document task on a granted folder, and one
// committed operator step against the test window.

#include <gtest/gtest.h>

#include <chrono>

#include "core/credential_store_memory.h"
#include "core/runtime.h"
#include "native_fixtures.h"
#include "operator/execution.h"
#include "operator/foreground.h"
#include "operator/journal.h"
#include "operator/lifecycle.h"
#include "operator/perception.h"
#include "support/temp_dir.h"
#include "worker/dispatch/task_dispatch.h"
#include "worker_fixtures.h"

namespace quorval::native::testing {
namespace {

using namespace std::chrono_literals;

TEST(EndToEnd, DeviceDocumentTaskReadsAGrantedPdfWithTheRealHelper) {
  core::Runtime rt{{.worker_threads = 2, .blocking_threads = 2, .clock = nullptr}};
  quorval::testing::TempDir dir{"qv-native-e2e"};
  auto host = std::make_shared<worker::test::RecordingHost>();
  worker::WorkerConfig config;
  config.clock = std::make_shared<core::ManualClock>();
  config.blocking = &rt.blocking();
  auto w = worker::Worker::new_worker(host, std::move(config));
  fs::create_directories(dir.path() / "grant" / "letters");
  fs::create_directories(dir.path() / "tmp");
  auto grant = w->grant_folder(dir.path() / "grant");
  ASSERT_TRUE(grant.has_value());
  write_pdf(dir.path() / "grant" / "letters" / "referral.pdf",
            {"Referral to cardiology for Jane Smith", "Echocardiogram requested within six weeks"});

  worker::dispatch::DispatchServices services;
  services.blocking = &rt.blocking();
  services.helper = real_helper();
  services.temp_root = dir.path() / "tmp";
  auto context = std::make_shared<worker::TaskContext>();
  context->task_id = "task-1";
  context->worker = w;
  const std::string payload = R"({"grant_id":")" + grant->id + R"(","relative_path":"letters/referral.pdf"})";
  auto handle = rt.spawn(worker::dispatch::run_device_task("document_ocr", core::parse_json(payload).value(),
                                                           context, std::move(services)));
  auto done = handle.join_blocking(30s);
  rt.shutdown();
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << (*done).error().code << ": " << (*done).error().message;
  const json result = to_json(**done);
  EXPECT_EQ(result["pages"], 2);
  EXPECT_EQ(result["truncated"], false);
  const std::string text = result["text"];
  EXPECT_EQ(words(text),
            words("Referral to cardiology for Jane Smith Echocardiogram requested within six weeks"));
  EXPECT_EQ(result["chars"], text.size());
  // The private copy is gone once the task ended.
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::vector<operator_::ObservedIdentifier> kIds = {{"mrn", "12345", false},
                                                         {"dob", "07/03/1985", false}};

operator_::ApprovedManifest manifest() {
  operator_::ApprovedManifest m;
  m.job_id = "job-1";
  m.bundle_id = "bundle-1";
  m.patient_id = "patient-1";
  m.payload_hash = kHash;
  m.lease_token = "lease";
  m.lease_expires_at_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch() + 1h)
                                     .count());
  m.selected_intent_ids = {"i1"};
  m.intents = {operator_::ApprovedIntent{"i1", "order", "Save the note", nullptr, {}, false}};
  return m;
}

TEST(EndToEnd, OperatorCommitsOneVerifiedStepInTheTestWindow) {
  TestWindow window;
  ASSERT_TRUE(window.started());
  ASSERT_TRUE(window.ready(15s));
  quorval::testing::TempDir dir{"qv-native-operator"};
  operator_::JournalEnvironment env;
  env.data_folder = [d = dir.path()]() -> std::expected<fs::path, std::string> { return d; };
  env.credentials = std::make_shared<core::MemoryCredentialStore>();
  operator_::OperatorState state;
  operator_::JournalRecoveryState recovery;
  operator_::platform::NativeHelperOptions options;
  options.helper_dir = helper_dir();
  const auto helper = operator_::operator_helper(state, options);
  std::string error;
  ASSERT_TRUE(wait_for_controls(helper, 15s, error)) << error;
  operator_::platform::reset_this_thread_observation();
  ASSERT_TRUE(operator_::recover_journal_attempts(env, recovery));
  ASSERT_TRUE(operator_::operator_begin(state, manifest()));
  auto observed = operator_::observe_foreground(state, helper, "patient-1", kIds, "notes");
  ASSERT_TRUE(observed) << observed.error();

  auto shown = operator_::build_ui_snapshot(helper, state.clock(), "patient-1", kIds, "notes");
  ASSERT_TRUE(shown) << shown.error();
  std::string save_id;
  for (const auto& n : shown->nodes) {
    if (n.role == "button" && n.name == "Save") save_id = n.id;
  }
  ASSERT_FALSE(save_id.empty());

  operator_::OperatorGoal goal;
  goal.goal_id = "goal-1";
  goal.patient_id = "patient-1";
  goal.description = "save the note";
  goal.capability = operator_::GoalCapability::write;
  goal.max_steps = 10;
  goal.max_repeated_snapshots = 3;
  goal.approved_intent_id = "i1";
  operator_::ModelActionProposal p;
  p.action_id = "act-1";
  p.snapshot_id = shown->snapshot_id;
  p.screenshot_hash = shown->screenshot_hash;
  p.kind = operator_::ActionKind::click;
  p.target = operator_::NodeTarget{save_id};
  p.target_evidence = "Save button";
  p.rationale = "save the note";
  p.expected_transition = operator_::ExpectedTransition{"note saved", std::nullopt, "Saved:", true};
  p.confidence = 0.9f;
  p.commit_boundary = true;

  operator_::OperatorServices services{helper, env, recovery, 10ms};
  auto step = operator_::execute_model_proposal(services, state, goal, *shown, std::move(p),
                                                operator_::TraversalProgress{}, kIds, "job-1", "bundle-1",
                                                kHash, "attempt-1");
  ASSERT_TRUE(step) << step.error();
  EXPECT_TRUE(step->transition_verified) << (step->failure ? *step->failure : "");
  EXPECT_FALSE(step->failure);
  auto journal = operator_::open_operator_journal(env);
  ASSERT_TRUE(journal) << journal.error();
  auto attempt = operator_::read_attempt(*journal, "attempt-1");
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_EQ((*attempt)->state, operator_::AttemptState::committed);
  auto job = state.job().lock();
  EXPECT_EQ((*job)->outcomes.at("i1").status, operator_::OutcomeStatus::succeeded);
}

}  // namespace
}  // namespace quorval::native::testing
