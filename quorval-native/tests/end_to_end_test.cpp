// The program's own paths with the real helper: a device document task on a granted folder, one
// committed operator step and one approved note typed into the test window.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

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

// The operator types an approved 200-character note into the test window's field and reads it back:
// whole, it is committed; in a field that keeps only 150 characters it is uncertain, with the length
// the field showed, never succeeded.
TEST(EndToEnd, ApprovedNoteIsCommittedOnlyWhenTheFieldHoldsAllOfIt) {
  std::string note = "Seen today for review of blood pressure. Home readings average 128 over 82. ";
  while (note.size() < 200) note += "Continuing the current dose, recheck in four weeks. ";
  note.resize(200);
  // Blanks where a field ends are normalised away: neither the note nor its first 150 characters end
  // in one.
  ASSERT_NE(note[149], ' ');
  ASSERT_NE(note.back(), ' ');
  struct Case {
    const char* name;
    std::vector<std::string> window_args;
    operator_::OutcomeStatus status;
    std::string failure;
    operator_::AttemptState row;
  };
  const Case cases[] = {
      {"the field takes the whole note",
       {},
       operator_::OutcomeStatus::succeeded,
       "null",
       operator_::AttemptState::committed},
      // Typing stops at the first characters the field does not take.
      {"the field keeps 150 characters",
       {"--max-length", "150"},
       operator_::OutcomeStatus::failed,
       R"({"commit_state":"uncertain","reason":"The field did not take the text as typed; typing stopped."})",
       operator_::AttemptState::uncertain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow window(c.window_args);
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.ready(15s));
    quorval::testing::TempDir dir{"qv-native-note"};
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
    auto m = manifest();
    auto effect = core::JsonValue::object();
    effect.set("text", core::JsonValue(note));
    m.selected_intent_ids = {"n1"};
    m.intents = {operator_::ApprovedIntent{"n1", "note", "Add the review note", effect, {}, false}};
    ASSERT_TRUE(operator_::operator_begin(state, std::move(m)));

    // The clinician's cursor is in the note field.
    auto seen = helper.native_observe_request("observe");
    ASSERT_TRUE(seen) << seen.error();
    const operator_::UiNode* field = find_node(*seen, "textbox", "Patient note");
    ASSERT_TRUE(field && field->bounds);
    ASSERT_TRUE(
        helper.send_native_action(operator_::ClickAction{.x = field->bounds->x + field->bounds->width / 2,
                                                         .y = field->bounds->y + field->bounds->height / 2,
                                                         .count = 1}, kJaneIds));
    auto observed = operator_::observe_foreground(state, helper, "patient-1", kIds, "notes");
    ASSERT_TRUE(observed) << observed.error();

    // The program's own pause before the read-back.
    const operator_::OperatorServices services{helper, env, recovery};
    auto job = operator_::execute_text_intent(services, state, "n1", "patient-1", kHash, kIds);
    ASSERT_TRUE(job) << job.error();
    ASSERT_TRUE(job->outcomes.contains("n1"));
    const auto& o = job->outcomes.at("n1");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(core::write_json(o.failure).value(), c.failure);
    auto journal = operator_::open_operator_journal(env);
    ASSERT_TRUE(journal) << journal.error();
    auto attempt = operator_::read_attempt(*journal, operator_::text_intent_attempt_id("bundle-1", "n1"));
    ASSERT_TRUE(attempt && *attempt);
    EXPECT_EQ((*attempt)->state, c.row);
  }
}

}  // namespace
}  // namespace quorval::native::testing

namespace quorval::native::testing {
namespace {

// The program killed (SIGKILL) at a random moment while an approved note is typed into the test
// window, again and again: after each kill the next start's journal recovery leaves the attempt in a
// state the journal allows (never acting), the field holds the note at most once, and the intent run
// again after the restart never types it a second time. The run is a child process forked before
// any thread of the test starts, sharing the journal's folder and sealing key with the test as the
// program shares them with its next start.
// The approved note is typed by either path the program has: the text intent, or a model's `type`
// proposal that does not say it is a commit boundary (typing is a write all the same).
enum class NotePath { text_intent, model_type };

// Children this process took in as subreaper (helpers whose parent died) other than `keep`: each must
// end before `within`; true once none is left.
bool reap_orphans(pid_t keep, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::vector<pid_t> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (ppid == ::getpid() && pid != keep) left.push_back(pid);
    }
    for (auto it = left.begin(); it != left.end();) {
      int status = 0;
      it = ::waitpid(*it, &status, WNOHANG) == *it ? left.erase(it) : it + 1;
    }
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Runs of the note's write killed at a random moment, each followed by a restart and the write once more.
void kill_while_typing(NotePath path) {
  const std::string note = "Seen today for review of blood pressure; recheck in four weeks.";
  std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  auto field_text = [](const operator_::platform::NativeHelper& helper) -> std::optional<std::string> {
    auto seen = helper.native_observe_request("observe");
    if (!seen) return std::nullopt;
    const operator_::UiNode* field = find_node(*seen, "textbox", "Patient note");
    if (!field) return std::nullopt;
    return field->value.value_or("");
  };
  // One run of the intent as the program makes it: recovery, the job, the cursor in the field, the act.
  // The model path's attempt ids: one per proposal, as the web interface makes them.
  auto attempt_id = [&](int proposal) {
    return path == NotePath::text_intent ? operator_::text_intent_attempt_id("bundle-1", "n1")
                                         : "type-" + std::to_string(proposal);
  };
  auto run_intent = [&](operator_::JournalEnvironment env, int proposal) -> int {
    operator_::OperatorState state;
    operator_::JournalRecoveryState recovery;
    operator_::platform::NativeHelperOptions options;
    options.helper_dir = helper_dir();
    const auto helper = operator_::operator_helper(state, options);
    std::string error;
    if (!wait_for_controls(helper, 15s, error)) return 2;
    operator_::platform::reset_this_thread_observation();
    if (!operator_::recover_journal_attempts(env, recovery)) return 3;
    auto m = manifest();
    auto effect = core::JsonValue::object();
    effect.set("text", core::JsonValue(note));
    m.selected_intent_ids = {"n1"};
    m.intents = {operator_::ApprovedIntent{"n1", "note", "Add the review note", effect, {}, false}};
    if (!operator_::operator_begin(state, std::move(m))) return 4;
    auto seen = helper.native_observe_request("observe");
    if (!seen) return 5;
    const operator_::UiNode* field = find_node(*seen, "textbox", "Patient note");
    if (!field || !field->bounds) return 6;
    if (!helper.send_native_action(operator_::ClickAction{.x = field->bounds->x + field->bounds->width / 2,
                                                          .y = field->bounds->y + field->bounds->height / 2,
                                                          .count = 1}, kJaneIds)) {
      return 7;
    }
    if (!operator_::observe_foreground(state, helper, "patient-1", kIds, "notes")) return 8;
    const operator_::OperatorServices services{helper, env, recovery};
    if (path == NotePath::text_intent) {
      auto job = operator_::execute_text_intent(services, state, "n1", "patient-1", kHash, kIds);
      return job ? 0 : 9;
    }
    auto shown = operator_::build_ui_snapshot(helper, state.clock(), "patient-1", kIds, "notes");
    if (!shown) return 10;
    operator_::OperatorGoal goal;
    goal.goal_id = "goal-1";
    goal.patient_id = "patient-1";
    goal.description = "type the review note";
    goal.capability = operator_::GoalCapability::write;
    goal.max_steps = 10;
    goal.max_repeated_snapshots = 3;
    goal.approved_intent_id = "n1";
    goal.approved_effect = effect;
    operator_::ModelActionProposal p;
    p.action_id = "type-note";
    p.snapshot_id = shown->snapshot_id;
    p.screenshot_hash = shown->screenshot_hash;
    p.kind = operator_::ActionKind::type;
    p.target = operator_::FocusedTarget{};
    p.value = note;
    p.expected_clinical_effect = effect;
    p.target_evidence = "Patient note field";
    p.rationale = "type the approved note";
    p.expected_transition = operator_::ExpectedTransition{"note typed", std::nullopt, note, true};
    p.confidence = 0.9f;
    p.commit_boundary = false;
    auto step = operator_::execute_model_proposal(services, state, goal, *shown, std::move(p),
                                                  operator_::TraversalProgress{}, kIds, "job-1", "bundle-1",
                                                  kHash, attempt_id(proposal));
    return step ? 0 : 9;
  };

  // Helpers orphaned by a kill come to this process, so the test sees them end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::chrono::milliseconds life{0};
  // Three kills keep the suite's minute; QUORVAL_OPERATOR_KILLS asks for more in a longer run.
  const char* asked = std::getenv("QUORVAL_OPERATOR_KILLS");
  const int kills = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 3;
  for (int i = 0; i <= kills; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    TestWindow window;
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.ready(15s));
    quorval::testing::TempDir dir{"qv-native-crash"};
    operator_::JournalEnvironment env;
    env.data_folder = [d = dir.path()]() -> std::expected<fs::path, std::string> { return d; };
    env.credentials = std::make_shared<core::MemoryCredentialStore>();
    {
      // The sealing key exists before the fork, so the child and the next start share it: the memory
      // store is copied into the child, and a key first made there would be lost with it.
      auto made = operator_::open_operator_journal(env);
      ASSERT_TRUE(made) << made.error();
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(run_intent(env, 1));
    int status = 0;
    if (i == 0) {
      // The first run is not killed: it measures how long a run lives.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      life =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    } else {
      if (path == NotePath::model_type && i % 2 == 1) {
        // The worst moment: the journal says the write has begun; killed within the typing.
        const auto deadline = started + 3 * life;
        while (std::chrono::steady_clock::now() < deadline) {
          auto j = operator_::open_operator_journal(env);
          auto a = j ? operator_::read_attempt(*j, attempt_id(1)) : std::nullopt;
          if (a && *a && (*a)->state != operator_::AttemptState::prepared) break;
          std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<long>(0, 400)(rng)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::uniform_int_distribution<long>(0, static_cast<long>(life.count()))(rng)));
      }
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    // A helper the killed run left going dies with it: it is ours now (subreaper), and gone before
    // the field is read, so whatever the field holds after this nothing types into it any more.
    ASSERT_TRUE(reap_orphans(window.pid(), 5s)) << "a helper outlived the run that was killed";

    // The next start: recovery, then the journal's word on the attempt.
    operator_::JournalRecoveryState recovery;
    auto recovered = operator_::recover_journal_attempts(env, recovery);
    ASSERT_TRUE(recovered) << recovered.error();
    auto journal = operator_::open_operator_journal(env);
    ASSERT_TRUE(journal) << journal.error();
    auto attempt = operator_::read_attempt(*journal, attempt_id(1));
    ASSERT_TRUE(attempt) << attempt.error();
    const auto after_kill =
        *attempt ? std::optional<operator_::AttemptState>((*attempt)->state) : std::nullopt;
    if (after_kill) {
      EXPECT_NE(*after_kill, operator_::AttemptState::acting) << "recovery left it acting";
    }

    operator_::OperatorState probe_state;
    operator_::platform::NativeHelperOptions options;
    options.helper_dir = helper_dir();
    const auto helper = operator_::operator_helper(probe_state, options);
    auto text = field_text(helper);
    ASSERT_TRUE(text);
    // Typed at most once: empty, part of the note, or the note.
    EXPECT_TRUE(note.starts_with(*text)) << "the field holds: " << *text;

    // The intent again after the restart: an attempt the journal holds is not typed again.
    const pid_t again = ::fork();
    ASSERT_GE(again, 0);
    if (again == 0) ::_exit(run_intent(env, 2));
    ASSERT_EQ(::waitpid(again, &status, 0), again);
    ASSERT_TRUE(reap_orphans(window.pid(), 5s)) << "a helper outlived the run again";
    auto text_again = field_text(helper);
    ASSERT_TRUE(text_again);
    EXPECT_TRUE(note.starts_with(*text_again)) << "after the run again the field holds: " << *text_again;
    if (after_kill && *after_kill != operator_::AttemptState::prepared) {
      EXPECT_EQ(*text_again, *text) << "typed again over an attempt in state "
                                    << operator_::attempt_state_word(*after_kill);
    }
    std::printf("operator crash (%s) %d: attempt %s after the kill, field %zu of %zu characters, then %zu\n",
                path == NotePath::text_intent ? "text intent" : "model type", i,
                after_kill ? std::string(operator_::attempt_state_word(*after_kill)).c_str() : "none",
                text->size(), note.size(), text_again->size());
  }
}

TEST(EndToEnd, KilledWhileTypingAnApprovedNoteNeverTypesItTwice) {
  kill_while_typing(NotePath::text_intent);
}

TEST(EndToEnd, KilledWhileAModelTypesTheApprovedNoteNeverTypesItTwice) {
  kill_while_typing(NotePath::model_type);
}

}  // namespace
}  // namespace quorval::native::testing
