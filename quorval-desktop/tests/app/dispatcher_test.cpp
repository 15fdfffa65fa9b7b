// The command table over every name: how each command runs, which state objects it is given and in
// which order, how every argument is taken and what a refused call answers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "app/app_windows.h"
#include "app/command_args.h"
#include "app/command_dispatcher.h"
#include "app/oauth_state.h"
#include "app/tray_state.h"
#include "app/window_material_state.h"
#include "audio/audio_state.h"
#include "audio/fake_backend.h"
#include "chrome/chrome_state.h"
#include "chrome/chrome_transport_gate.h"
#include "chrome_extension/chrome_extension_state.h"
#include "core/credential_store.h"
#include "core/credential_store_memory.h"
#include "core/json_reader.h"
#include "core/process.h"
#include "operator/journal_recovery_state.h"
#include "operator/operator_state.h"
#include "spine_fixture.h"
#include "support/private_session.h"
#include "worker/worker_state.h"

namespace quorval::testing {
namespace {

using app::commands::RunMode;

// `journal`: the journal's recovery state with a memory store for its key (no command of the table
// needs it, so it is not among kAllStates).
enum class S { audio, oauth, op, chrome, gate, ext, worker, material, journal };

void register_state(shell::AppBuilder& b, S s) {
  switch (s) {
    case S::audio:
      b.manage(std::make_shared<audio::AudioState>());
      break;
    case S::oauth: {
      // A wait that the table starts after an oauth_start ends at once instead of holding its call.
      app::oauth::WaitOptions at_once;
      at_once.deadline = std::chrono::seconds(0);
      b.manage(std::make_shared<app::oauth::OauthState>(at_once));
      break;
    }
    case S::op:
      b.manage(std::make_shared<operator_::OperatorState>());
      break;
    case S::chrome:
      b.manage(std::make_shared<chrome::ChromeState>());
      break;
    case S::gate:
      b.manage(std::make_shared<chrome::ChromeTransportGate>());
      break;
    case S::ext:
      b.manage(std::make_shared<chrome_extension::ChromeExtensionState>());
      break;
    case S::worker:
      b.manage(std::make_shared<worker::WorkerState>());
      break;
    case S::material:
      b.manage(std::make_shared<app::window_material::WindowMaterialState>());
      break;
    case S::journal:
      b.manage(
          std::make_shared<operator_::JournalRecoveryState>(std::make_shared<core::MemoryCredentialStore>()));
      break;
  }
}

const std::vector<S> kAllStates = {S::audio, S::oauth, S::op,     S::chrome,
                                   S::gate,  S::ext,   S::worker, S::material};

// An app whose loop runs on a thread of its own, with only the dispatcher and the given states.
class BareApp {
 public:
  // `extra` registers states of the test's own making.
  explicit BareApp(const std::vector<S>& states, const std::function<void(shell::AppBuilder&)>& extra = {}) {
    shell::AppBuilder b;
    for (auto s : states) register_state(b, s);
    if (extra) extra(b);
    b.invoke_handler(app::dispatch_command);
    shell::headless::HeadlessOptions o;
    o.paths = paths_in(dir_.path());
    o.runtime.worker_threads = 2;
    o.runtime.blocking_threads = 1;
    auto built = shell::headless::HeadlessShell(o).build(std::move(b), app::app_shell_config(), {});
    app_ = std::dynamic_pointer_cast<HeadlessApp>(*built);
    thread_ = std::thread([app = app_] { (void)app->run(nullptr); });
    app_->post_main([this] {
      std::lock_guard lock(mutex_);
      main_id_ = std::this_thread::get_id();
    });
    app_->sync(5s);
  }
  ~BareApp() {
    app_->request_restart();
    thread_.join();
  }
  HeadlessApp& app() { return *app_; }
  std::filesystem::path data_dir() const { return app_->paths().data_dir; }
  std::thread::id main_thread() {
    std::lock_guard lock(mutex_);
    return main_id_;
  }

  shell::headless::RecordedReply::Answer call(const std::string& name, shell::InvokeBody body) {
    auto reply = app_->act_invoke("main", name, std::move(body));
    auto a = reply->wait(5s);
    EXPECT_TRUE(a.has_value()) << name << " was not answered";
    return a.value_or(shell::headless::RecordedReply::Answer{});
  }

 private:
  TempDir dir_;
  std::shared_ptr<HeadlessApp> app_;
  std::thread thread_;
  std::mutex mutex_;
  std::thread::id main_id_;
};

using Answer = shell::headless::RecordedReply::Answer;

core::JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(core::JsonValue());
}

std::string error_text(const Answer& a) {
  auto v = core::parse_json(a.json);
  if (!v || !v->is_string()) return "(not a string: " + a.json + ")";
  return v->as_string();
}

struct Injected {
  S state;
  std::string field;
};

struct ArgCase {
  std::string key;
  std::string valid;    // JSON text
  std::string invalid;  // JSON text; empty: every value is accepted
  bool required = true;
  std::string invalid_text;  // the reader's text for `invalid`, when the case checks it exactly
};

struct CommandCase {
  std::string name;
  RunMode mode;
  std::vector<Injected> states;
  std::vector<ArgCase> args;
};

const ArgCase kStr(std::string key) {
  return {std::move(key), "\"x\"", "5", true, "invalid type: integer `5`, expected a string"};
}
const ArgCase kOptStr(std::string key) {
  return {std::move(key), "\"x\"", "[]", false, "invalid type: sequence, expected a string"};
}
const ArgCase kStrings(std::string key, bool required = true) {
  return {std::move(key), "[\"a\",\"b\"]", "[\"a\",1]", required,
          "invalid type: integer `1`, expected a string"};
}
const ArgCase kIdentifiers{"identifiers", R"([{"kind":"nhs_number","value":"1","verified":true}])", "[5]",
                           true, "invalid type: integer `5`, expected struct ObservedIdentifier"};
// The least valid JSON of each record argument.
std::string least_record(const std::string& name) {
  static const std::map<std::string, std::string> known = {
      {"ApprovedManifest",
       R"({"job_id":"j","bundle_id":"b","patient_id":"p","payload_hash":"h","lease_token":"t",)"
       R"("selected_intent_ids":[],"lease_expires_at_ms":1,"intents":[]})"},
      {"ReconciliationEvidence",
       R"({"patient_matches":true,"scan_complete":true,"exact_effect_visible":true,"matching_author":false,)"
       R"("matching_time_window":false,"contradictory_candidate":false})"},
      {"OperatorGoal",
       R"({"goal_id":"g","patient_id":"p","description":"d","capability":"read","max_steps":3,)"
       R"("max_repeated_snapshots":2})"},
      {"UiSnapshot",
       R"({"snapshot_id":"s","observed_at_ms":1,"application":"EHR","screenshot_hash":"h","patient_id":"p",)"
       R"("verified_identifier_kinds":[]})"},
      {"ModelActionProposal",
       R"({"action_id":"a","snapshot_id":"s","screenshot_hash":"h","kind":"click","target":{"type":"none"},)"
       R"("target_evidence":"e","rationale":"r","expected_transition":{"description":"d"},"confidence":0.5})"},
      {"TraversalProgress", R"({"steps_taken":1,"repeated_snapshots":0})"},
  };
  auto it = known.find(name);
  return it == known.end() ? "{}" : it->second;
}
ArgCase record(std::string key, std::string name) {
  return {std::move(key), least_record(name), "\"x\"", true,
          "invalid type: string \"x\", expected struct " + name};
}

const std::vector<CommandCase>& cases() {
  static const std::vector<CommandCase> table = {
      {"list_audio_sources", RunMode::at_once, {}, {}},
      {"start_system_audio",
       RunMode::blocking,
       {{S::audio, "state"}},
       {{"targetPid", "1234", "\"1234\"", false, "invalid type: string \"1234\", expected u32"},
        {"onChunk", "\"__CHANNEL__:7\"", "\"7\"", true,
         "invalid value: string \"7\", expected a channel reference"}}},
      {"stop_system_audio", RunMode::blocking, {{S::audio, "state"}}, {}},
      {"set_tray_menu",
       RunMode::at_once,
       {},
       {{"data", "{\"consultations\":[],\"chats\":[]}", "{\"consultations\":[]}", true,
         "missing field `chats`"}}},
      {"quit_check_answer",
       RunMode::at_once,
       {},
       {{"answer", "{\"id\":1}", "{\"recording\":true}", true, "missing field `id`"}}},
      {"window_material", RunMode::at_once, {{S::material, "state"}}, {}},
      {"chrome_status", RunMode::at_once, {}, {}},
      {"operator_begin", RunMode::at_once, {{S::op, "state"}}, {record("manifest", "ApprovedManifest")}},
      {"operator_pause", RunMode::at_once, {{S::op, "state"}}, {}},
      {"operator_resume", RunMode::at_once, {{S::op, "state"}}, {}},
      {"operator_cancel", RunMode::at_once, {{S::op, "state"}}, {}},
      {"operator_complete", RunMode::at_once, {{S::op, "state"}}, {}},
      {"operator_snapshot", RunMode::at_once, {{S::op, "state"}}, {}},
      {"operator_emergency_stop", RunMode::at_once, {{S::op, "state"}}, {}},
      {"computer_cancel", RunMode::at_once, {{S::op, "state"}}, {kStr("sessionId")}},
      {"oauth_start", RunMode::at_once, {{S::oauth, "state"}}, {kOptStr("purpose")}},
      {"oauth_cancel", RunMode::at_once, {{S::oauth, "state"}}, {}},
      {"operator_reconcile_attempt",
       RunMode::blocking,
       {},
       {kStr("attemptId"), record("evidence", "ReconciliationEvidence")}},
      {"operator_uncertain_attempts", RunMode::blocking, {}, {}},
      {"oauth_wait", RunMode::task, {{S::oauth, "state"}}, {kStr("state"), kOptStr("consentUrl")}},
      {"oauth_wait_redirect", RunMode::task, {{S::oauth, "state"}}, {kStr("state"), kOptStr("consentUrl")}},
      {"oauth_exchange",
       RunMode::task,
       {},
       {kStr("code"), kStr("codeVerifier"), kStr("redirectUri"), kStr("clientId"), kOptStr("clientSecret")}},
      {"save_export_file", RunMode::task, {}, {kStr("fileName"), kStr("contentsBase64")}},
      {"worker_status", RunMode::task, {{S::worker, "state"}}, {}},
      {"worker_pause", RunMode::task, {{S::worker, "state"}}, {}},
      {"worker_resume", RunMode::task, {{S::worker, "state"}}, {}},
      {"worker_drain",
       RunMode::task,
       {{S::worker, "state"}},
       {{"timeoutMs", "1000", "-1", true, "invalid value: integer `-1`, expected u64"}}},
      {"worker_emergency_stop", RunMode::task, {{S::worker, "state"}}, {}},
      {"worker_set_preferences",
       RunMode::task,
       {{S::worker, "state"}},
       {record("preferences", "PreferencesPatch")}},
      {"worker_grant_folder", RunMode::task, {{S::worker, "state"}}, {}},
      {"worker_revoke_folder", RunMode::task, {{S::worker, "state"}}, {kStr("grantId")}},
      {"worker_set_credential",
       RunMode::task,
       {{S::worker, "state"}},
       {kStr("baseUrl"), kStr("deviceId"), kStr("deviceToken"), kStr("userId")}},
      {"worker_sign_out", RunMode::task, {{S::worker, "state"}}, {}},
      {"worker_operator_update", RunMode::task, {{S::worker, "state"}}, {kStr("taskId"), kStr("decision")}},
      {"operator_recover_attempts", RunMode::task, {}, {}},
      {"operator_execute_text_intent",
       RunMode::task,
       {{S::op, "state"}},
       {kStr("intentId"), kStr("currentPatientId"), kStr("currentPayloadHash"), kIdentifiers}},
      {"operator_execute_proposal",
       RunMode::task,
       {{S::op, "state"}},
       {record("goal", "OperatorGoal"), record("snapshot", "UiSnapshot"),
        record("proposal", "ModelActionProposal"), record("progress", "TraversalProgress"), kIdentifiers,
        kStr("jobId"), kStr("bundleId"), kStr("payloadHash"), kStr("logicalAttemptId")}},
      {"operator_observe_foreground",
       RunMode::task,
       {{S::op, "state"}},
       {kStr("patientId"), kIdentifiers, kOptStr("section")}},
      {"operator_capture_snapshot",
       RunMode::task,
       {{S::op, "state"}},
       {kStr("patientId"), kIdentifiers, kOptStr("section")}},
      {"operator_capture_foreground", RunMode::task, {{S::op, "state"}}, {kIdentifiers}},
      {"computer_request",
       RunMode::task,
       {{S::op, "state"}},
       {kStr("sessionId"), kStr("requestId"), kStr("operation"), {"arguments", "null", "", true, ""}}},
      {"chrome_extension_status", RunMode::task, {{S::ext, "state"}}, {}},
      {"chrome_extension_setup", RunMode::task, {{S::ext, "state"}}, {}},
      {"chrome_extension_open_settings", RunMode::task, {{S::ext, "state"}}, {kStrings("origins", false)}},
      {"chrome_extension_connect",
       RunMode::task,
       {},
       {kStr("sessionId"),
        kStr("relayUrl"),
        kStr("ticket"),
        kStr("origin"),
        kStrings("allowedOrigins", false),
        {"allowNavigation", "true", "\"yes\"", false, "invalid type: string \"yes\", expected a boolean"},
        kOptStr("taskProfile")}},
      {"chrome_extension_disconnect", RunMode::task, {{S::ext, "state"}}, {kStr("sessionId")}},
      {"chrome_extension_preview", RunMode::task, {{S::ext, "state"}}, {kStr("sessionId")}},
      {"chrome_extension_record_start",
       RunMode::task,
       {{S::ext, "state"}},
       {kStrings("origins"),
        {"maxDurationMs", "60000", "1.5", false, "invalid type: floating point `1.5`, expected u64"},
        kOptStr("recordingId")}},
      {"chrome_extension_record_status", RunMode::task, {{S::ext, "state"}}, {}},
      {"chrome_extension_record_mark", RunMode::task, {{S::ext, "state"}}, {kStr("kind"), kOptStr("text")}},
      {"chrome_extension_record_stop",
       RunMode::task,
       {{S::ext, "state"}},
       {{"discard", "false", "0", true, "invalid type: integer `0`, expected a boolean"}}},
      {"chrome_extension_record_scrub", RunMode::task, {{S::ext, "state"}}, {kStrings("texts")}},
      {"chrome_disconnect", RunMode::task, {{S::chrome, "state"}}, {kStr("sessionId")}},
      {"chrome_connect",
       RunMode::task,
       {{S::chrome, "state"}, {S::ext, "extension_state"}, {S::gate, "transport_gate"}},
       {kStr("sessionId"),
        kStr("relayUrl"),
        kStr("ticket"),
        kStr("origin"),
        kStrings("allowedOrigins", false),
        {"allowNavigation", "false", "1", false, "invalid type: integer `1`, expected a boolean"}}},
  };
  return table;
}

std::string body_text(const CommandCase& c, std::optional<std::size_t> invalid,
                      std::optional<std::size_t> absent) {
  std::string out = "{";
  bool first = true;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (absent && *absent == i) continue;
    if (!first) out += ",";
    first = false;
    out += "\"" + c.args[i].key + "\":" + (invalid && *invalid == i ? c.args[i].invalid : c.args[i].valid);
  }
  return out + "}";
}

std::string wrapped(const CommandCase& c, const std::string& key, const std::string& text) {
  return "invalid args `" + key + "` for command `" + c.name + "`: " + text;
}

class DispatcherTable : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { apps().clear(); }
  static std::map<std::vector<S>, std::unique_ptr<BareApp>>& apps() {
    static std::map<std::vector<S>, std::unique_ptr<BareApp>> m;
    return m;
  }
  static BareApp& app_with(std::vector<S> states) {
    auto& slot = apps()[states];
    if (!slot) slot = std::make_unique<BareApp>(states);
    return *slot;
  }
};

TEST_F(DispatcherTable, HoldsExactlyTheCommandsOfTheWebInterfaceWithTheirRunModes) {
  std::map<std::string, RunMode> expected;
  for (const auto& c : cases()) expected[c.name] = c.mode;
  std::map<std::string, RunMode> actual;
  for (const auto& info : app::commands::command_infos()) actual[std::string(info.name)] = info.mode;
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(expected.size(), 54u);
}

TEST_F(DispatcherTable, AtOnceCommandsAnswerOnTheMainThreadAndTheOthersOffIt) {
  auto& app = app_with(kAllStates);
  for (const auto& c : cases()) {
    // Its body posts to the real token endpoint; the oauth suite runs it against a local one.
    if (c.name == "oauth_exchange") continue;
    auto a = app.call(c.name, json(body_text(c, std::nullopt, std::nullopt)));
    EXPECT_EQ(a.times, 1) << c.name;
    if (c.mode == RunMode::at_once) {
      EXPECT_EQ(a.thread, app.main_thread()) << c.name;
    } else {
      EXPECT_NE(a.thread, app.main_thread()) << c.name;
    }
    // With every argument well formed the body runs: no refusal of the dispatcher reaches the page.
    if (!a.ok) {
      auto text = error_text(a);
      EXPECT_FALSE(text.starts_with("invalid args")) << c.name << ": " << text;
      EXPECT_FALSE(text.starts_with("state not managed")) << c.name << ": " << text;
      EXPECT_FALSE(text.ends_with(" not found")) << c.name << ": " << text;
    }
  }
}

TEST_F(DispatcherTable, StateObjectsAreTakenFirstInTheirListedOrder) {
  for (const auto& c : cases()) {
    std::vector<S> registered;
    for (const auto& injected : c.states) {
      // Everything but this command's states from here on, so only the order can decide.
      std::vector<S> present;
      for (auto s : kAllStates) {
        bool later = false;
        for (const auto& other : c.states) {
          if (other.state == s && std::find(registered.begin(), registered.end(), s) == registered.end())
            later = true;
        }
        if (!later) present.push_back(s);
      }
      auto a = app_with(present).call(c.name, json(body_text(c, 0, std::nullopt)));
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(error_text(a), "state not managed for field `" + injected.field + "` on command `" + c.name +
                                   "`. Register the state object before using this command.");
      registered.push_back(injected.state);
    }
  }
}

TEST_F(DispatcherTable, TheFirstArgumentThatCannotBeTakenDecidesTheAnswer) {
  auto& app = app_with(kAllStates);
  for (const auto& c : cases()) {
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const auto& arg = c.args[i];
      if (!arg.invalid.empty()) {
        // Every later argument is missing as well: only the first failure is reported.
        std::string body = "{";
        for (std::size_t j = 0; j < i; ++j) body += "\"" + c.args[j].key + "\":" + c.args[j].valid + ",";
        body += "\"" + arg.key + "\":" + arg.invalid + "}";
        auto a = app.call(c.name, json(body));
        EXPECT_FALSE(a.ok) << c.name << " " << arg.key;
        EXPECT_EQ(error_text(a), wrapped(c, arg.key, arg.invalid_text));
      }
      auto missing = app.call(c.name, json(body_text(c, std::nullopt, i)));
      if (arg.required) {
        EXPECT_FALSE(missing.ok) << c.name << " " << arg.key;
        EXPECT_EQ(error_text(missing),
                  wrapped(c, arg.key, "command " + c.name + " missing required key " + arg.key));
      } else if (!missing.ok) {
        EXPECT_FALSE(error_text(missing).starts_with("invalid args")) << c.name << " " << arg.key;
      }
    }
  }
}

TEST_F(DispatcherTable, OptionalArgumentsTakeNullAsNone) {
  auto& app = app_with(kAllStates);
  for (const auto& c : cases()) {
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      if (c.args[i].required) continue;
      std::string body = body_text(c, std::nullopt, i);
      body.pop_back();
      body += std::string(body.size() > 1 ? "," : "") + "\"" + c.args[i].key + "\":null}";
      auto a = app.call(c.name, json(body));
      if (!a.ok) {
        EXPECT_FALSE(error_text(a).starts_with("invalid args")) << c.name << " " << c.args[i].key;
      }
    }
  }
}

TEST_F(DispatcherTable, ARawBodyRefusesTheFirstArgumentAndServesCommandsWithoutArguments) {
  auto& app = app_with(kAllStates);
  for (const auto& c : cases()) {
    auto a = app.call(c.name, shell::RawBody{"\x01\x02"});
    if (c.args.empty()) {
      if (!a.ok) {
        EXPECT_FALSE(error_text(a).starts_with("invalid args")) << c.name;
      }
      continue;
    }
    const auto& key = c.args.front().key;
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(error_text(a), wrapped(c, key,
                                     "command " + c.name + " expected a value for key " + key +
                                         " but the IPC call used a bytes payload"));
  }
}

TEST_F(DispatcherTable, NamesOutsideTheTableAreNotFound) {
  auto& app = app_with(kAllStates);
  std::vector<std::string> names = {"oauth_wai",                        // 9 bytes
                                    "chrome_extension_open_settingsx",  // 31 bytes
                                    "Oauth_wait",
                                    "WORKER_STATUS",
                                    "worker_Status",
                                    "worker_status ",
                                    "",
                                    "nothing_here"};
  for (const auto& n : names) {
    shell::Invoke call{n, core::JsonValue::object(), app.app().get_window("main"),
                       std::make_shared<shell::headless::RecordedReply>()};
    auto reply = std::static_pointer_cast<shell::headless::RecordedReply>(call.reply);
    EXPECT_FALSE(app::dispatch_command(app.app().handle(), call)) << n;
    EXPECT_FALSE(reply->answer().has_value()) << n;
    auto a = app.call(n, core::JsonValue::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(error_text(a), "Command " + n + " not found");
  }
}

TEST_F(DispatcherTable, TheShellRefusesForeignPagesAndKeepsPluginCommands) {
  auto& app = app_with(kAllStates);
  auto foreign = app.app().act_invoke("main", "worker_status", core::JsonValue::object(), false)->wait(5s);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(error_text(*foreign), "Command worker_status not allowed by ACL");
  auto plugin = app.app().act_invoke("main", "plugin:store|get", core::JsonValue::object())->wait(5s);
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(plugin->ok);
}

TEST_F(DispatcherTable, BodiesOfTheDispatcherAndTheWorkerBeforeItIsBuilt) {
  auto& app = app_with(kAllStates);
  auto cancel = app.call("oauth_cancel", core::JsonValue::object());
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.json, "null");
  EXPECT_TRUE(app.app().try_state<app::oauth::OauthState>()->cancel.load());

  auto status = app.call("worker_status", core::JsonValue::object());
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(error_text(status), "Device work is still starting.");

  auto recover = app.call("operator_recover_attempts", core::JsonValue::object());
  EXPECT_FALSE(recover.ok);  // journal state is not registered in this bare app
  EXPECT_EQ(error_text(recover), "operator journal state is not registered");
}

TEST_F(DispatcherTable, WorkControlAndCredentialCommandsWaitForTheWorker) {
  auto& app = app_with(kAllStates);
  const std::pair<const char*, const char*> calls[] = {
      {"worker_status", "{}"},
      {"worker_pause", "{}"},
      {"worker_resume", "{}"},
      {"worker_drain", R"({"timeoutMs":5000})"},
      {"worker_emergency_stop", "{}"},
      {"worker_sign_out", "{}"},
      {"worker_set_credential",
       R"({"baseUrl":"https://quorval.ai","deviceId":"d","deviceToken":"t","userId":"u"})"},
  };
  for (const auto& [name, args] : calls) {
    auto a = app.call(name, json(args));
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(error_text(a), "Device work is still starting.") << name;
  }
  // A drain limit that is not an unsigned integer never reaches the body.
  for (const char* bad : {R"({"timeoutMs":-1})", R"({"timeoutMs":2.5})", "{}"}) {
    auto a = app.call("worker_drain", json(bad));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(error_text(a), "Device work is still starting.") << bad;
  }
}

TEST_F(DispatcherTable, AChannelArgumentCarriesMessagesToTheCallingPage) {
  auto& app = app_with(kAllStates);
  shell::InvokeBody body = json("{\"onChunk\":\"__CHANNEL__:42\"}");
  auto ctx_window = app.app().get_window("main");
  app::commands::CallContext ctx{"start_system_audio", body, app.app().handle(), ctx_window};
  auto channel = app::commands::ChannelArg{"onChunk"}.take(ctx);
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ((*channel)->id(), 42u);
  ASSERT_TRUE((*channel)->send(core::JsonValue("chunk")));
  auto messages = app.app().channel_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].window, "main");
  EXPECT_EQ(messages[0].channel, 42u);
}

// Every call is answered once: a body that throws answers with its sentence, and a task whose frame
// is destroyed before its body ended (the runtime stopped under it) answers too.
TEST(DispatcherAnswers, ABodyThatThrowsOrIsDroppedStillAnswersTheCall) {
  namespace cmd = app::commands;
  using shell::headless::RecordedReply;
  auto sentence = [](const RecordedReply& r) {
    auto a = r.answer();
    EXPECT_TRUE(a.has_value());
    if (!a) return std::string("<none>");
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->times, 1);
    return error_text(*a);
  };

  RecordedReply at_once;
  cmd::answer_at_once("chrome_status", at_once,
                      []() -> core::CommandResult { throw std::runtime_error("inside"); });
  EXPECT_EQ(sentence(at_once), "The command chrome_status failed unexpectedly; try again.");

  auto thrown = std::make_shared<RecordedReply>();
  auto dropped = std::make_shared<RecordedReply>();
  {
    boost::asio::io_context io;
    auto throwing = [](boost::asio::io_context&) -> boost::asio::awaitable<core::CommandResult> {
      throw std::runtime_error("inside");
      co_return core::command_null();
    };
    auto waiting = [](boost::asio::io_context& ctx) -> boost::asio::awaitable<core::CommandResult> {
      boost::asio::steady_timer never(ctx, std::chrono::hours(24));
      co_await never.async_wait(boost::asio::use_awaitable);
      co_return core::command_null();
    };
    boost::asio::co_spawn(io, cmd::answer_task("worker_status", thrown, throwing(io)), boost::asio::detached);
    boost::asio::co_spawn(io, cmd::answer_task("worker_drain", dropped, waiting(io)), boost::asio::detached);
    io.poll();
    EXPECT_EQ(sentence(*thrown), "The command worker_status failed unexpectedly; try again.");
    EXPECT_FALSE(dropped->answer().has_value());
  }
  EXPECT_EQ(sentence(*dropped), "The command worker_drain ended without an answer; try again.");
}

// Another process holds the journal's SQLite file under an exclusive lock (the stock sqlite3 shell,
// as any other program could): until it lets go, a command that opens the journal waits.
class JournalLockHolder {
 public:
  explicit JournalLockHolder(const std::filesystem::path& file) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string path = file.string();
    std::vector<char*> argv{const_cast<char*>("sqlite3"), path.data(), nullptr};
    const int rc = ::posix_spawnp(&pid_, "sqlite3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) pid_ = -1;
  }
  ~JournalLockHolder() { release(); }
  // True once the shell says it holds the lock.
  bool hold() {
    const std::string take =
        "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM sqlite_master; SELECT "
        "'held';\n";
    if (pid_ < 0 || ::write(stdin_, take.data(), take.size()) != static_cast<ssize_t>(take.size()))
      return false;
    std::string seen;
    char c;
    while (seen.find("held") == std::string::npos && ::read(stdout_, &c, 1) == 1) seen += c;
    return seen.find("held") != std::string::npos;
  }
  // The shell reads the end of its input, rolls back and exits: the lock is gone once it was reaped.
  void release() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(std::exchange(pid_, -1), &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// A command that waits on a journal another process holds waits on the blocking pool: the main loop
// answers the page's other calls meanwhile, and the held command answers once the lock is gone.
TEST(DispatcherBlocking, AHeldJournalDelaysOnlyTheCommandThatOpensIt) {
  BareApp app({S::op, S::journal});
  auto recovered = app.call("operator_recover_attempts", json("{}"));
  ASSERT_TRUE(recovered.ok) << recovered.json;

  JournalLockHolder holder(app.data_dir() / std::string(operator_::kJournalFileName));
  ASSERT_TRUE(holder.hold());
  auto held = app.app().act_invoke(
      "main", "operator_reconcile_attempt",
      json(R"({"attemptId":"a-1","evidence":)" + least_record("ReconciliationEvidence") + "}"));
  auto page = app.call("operator_snapshot", json("{}"));
  EXPECT_EQ(page.times, 1);
  EXPECT_EQ(page.thread, app.main_thread());
  // Answered while the other process still holds the file: the reconcile has had no answer yet.
  EXPECT_FALSE(held->answer().has_value()) << held->answer()->json;

  holder.release();
  auto reconciled = held->wait(10s);
  ASSERT_TRUE(reconciled.has_value());
  EXPECT_EQ(reconciled->times, 1);
  EXPECT_NE(reconciled->thread, app.main_thread());
  // The journal's own answer, read once the lock was gone, not "database is locked".
  EXPECT_EQ(error_text(*reconciled), operator_::kAttemptMissing);
}

// A capture start that waits on the sound server waits on the blocking pool: the page's other calls
// are answered meanwhile, and a stop sent after the start acts after it, never before.
TEST(DispatcherBlocking, AHeldAudioStartDelaysOnlyItsLaneAndTheStopAfterItActsLast) {
  auto fake = std::make_shared<audio::FakeLoopbackBackend>();
  fake->hold_opens(true);
  auto audio = std::make_shared<audio::AudioState>(fake);
  BareApp app({S::op}, [&](shell::AppBuilder& b) { b.manage(audio); });

  auto start = app.app().act_invoke("main", "start_system_audio", json(R"({"onChunk":"__CHANNEL__:7"})"));
  ASSERT_TRUE(fake->wait_for([](const auto& c) { return c.open_calls >= 1; }, 5s));
  auto stop = app.app().act_invoke("main", "stop_system_audio", json("{}"));
  auto page = app.call("operator_snapshot", json("{}"));
  EXPECT_EQ(page.times, 1);
  EXPECT_EQ(page.thread, app.main_thread());
  EXPECT_FALSE(start->answer().has_value());
  EXPECT_FALSE(stop->answer().has_value());

  fake->hold_opens(false);
  auto started = start->wait(10s);
  auto stopped = stop->wait(10s);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(started->ok) << started->json;
  EXPECT_TRUE(stopped->ok) << stopped->json;
  // The stop came last: no capture runs.
  auto running = audio::system_audio_running(*audio);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(*running);
  EXPECT_EQ(fake->counts().opens, 1u);
}

// A private session bus with an unlocked keyring on it, which the test can stop (SIGSTOP): the bus
// still takes every call to its name and none is ever answered, as with a keyring daemon that hangs.
// Only this process is pointed at the bus, and only while the fixture lives.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "run");
    std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    bus_.emplace(dir_.path() / "run");
    if (!bus_->up()) return;
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    keyring_.emplace(bus_->address(), dir_.path() / "home", dir_.path() / "run", dir_.path() / "keyring.log");
  }
  ~PrivateKeyring() {
    keyring_.reset();
    bus_.reset();
    if (old_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  // Empty once both daemons are up; else why not, with the daemon's own log.
  std::string error() const { return !bus_->up() ? bus_->error() : keyring_->error(); }
  void stall() { keyring_->stall(); }

 private:
  TempDir dir_{"qv-keyring"};
  std::optional<quorval::test::PrivateSessionBus> bus_;
  std::optional<quorval::test::PrivateKeyring> keyring_;
  std::optional<std::string> old_address_;
};

// A command whose body reads the journal's key from a keyring that has stopped answering waits on
// the blocking pool: the page's other calls are answered meanwhile, and the held one ends at the
// store's deadline with its sentence.
TEST(DispatcherBlocking, AKeyringThatNeverAnswersDelaysOnlyTheCommandThatReadsTheKey) {
  PrivateKeyring keyring;
  ASSERT_EQ(keyring.error(), "");
  auto store = core::make_secret_service_store({.timeout_ms = 3000});
  BareApp app({S::op}, [&](shell::AppBuilder& b) {
    b.manage(std::make_shared<operator_::JournalRecoveryState>(store));
  });
  // The journal and its key are made while the keyring answers.
  auto recovered = app.call("operator_recover_attempts", json("{}"));
  ASSERT_TRUE(recovered.ok) << recovered.json;

  keyring.stall();
  auto held = app.app().act_invoke(
      "main", "operator_reconcile_attempt",
      json(R"({"attemptId":"a-1","evidence":)" + least_record("ReconciliationEvidence") + "}"));
  auto page = app.call("operator_snapshot", json("{}"));
  EXPECT_EQ(page.times, 1);
  EXPECT_EQ(page.thread, app.main_thread());
  EXPECT_FALSE(held->answer().has_value()) << held->answer()->json;

  auto ended = held->wait(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->times, 1);
  EXPECT_FALSE(ended->ok);
  EXPECT_NE(ended->thread, app.main_thread());
  EXPECT_EQ(error_text(*ended), "keystore unavailable: the Secret Service did not answer in time");
}

}  // namespace

}  // namespace quorval::testing
