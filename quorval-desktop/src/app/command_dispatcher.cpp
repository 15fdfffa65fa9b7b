#include "app/command_dispatcher.h"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "app/command_args.h"
#include "app/export_file.h"
#include "app/oauth.h"
#include "app/tray.h"
#include "app/window_material.h"
#include "audio/audio_commands.h"
#include "chrome/chrome_commands.h"
#include "chrome_extension/extension_commands.h"
#include "operator/operator_commands.h"
#include "worker/worker_commands.h"

namespace quorval::app {
namespace commands {
namespace {

namespace asio = boost::asio;

using Strings = std::vector<std::string>;
using Identifiers = std::vector<operator_::ObservedIdentifier>;
using OptString = std::optional<std::string>;

void answer(shell::InvokeReply& reply, core::CommandResult result) {
  if (result) {
    reply.resolve(std::move(result->json));
  } else {
    reply.reject_text(result.error());
  }
}

// Lives in the task's frame: a frame destroyed before the body answered (the runtime stopped, an
// exception escaped) still answers the call.
class AnswerGuard {
 public:
  AnswerGuard(std::string command, std::shared_ptr<shell::InvokeReply> reply)
      : command_(std::move(command)), reply_(std::move(reply)) {}
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  ~AnswerGuard() {
    if (reply_) reply_->reject_text(commands::unanswered_sentence(command_));
  }
  // The answer is given; the guard then stays silent.
  std::shared_ptr<shell::InvokeReply> take() { return std::move(reply_); }

 private:
  std::string command_;
  std::shared_ptr<shell::InvokeReply> reply_;
};

// A body that threw gives the failed sentence (answer_task's own catch); one the pool dropped at its
// stop is answered by the task's guard.
asio::awaitable<core::CommandResult> join_blocking_body(std::string command,
                                                        core::TaskHandle<core::CommandResult> handle) {
  auto done = co_await handle.join();
  if (!done) {
    if (done.error().kind == core::TaskError::Kind::failed) throw std::runtime_error(done.error().message);
    co_return std::unexpected(unanswered_sentence(command));
  }
  co_return std::move(*done);
}

// Takes the parameters in order into `slots`; the first that cannot be taken gives the error.
template <class Params, class Slots, std::size_t... I>
std::optional<std::string> take_all(const CallContext& ctx, Slots& slots, const Params& params,
                                    std::index_sequence<I...>) {
  std::optional<std::string> error;
  (
      [&] {
        if (error) return;
        auto r = std::get<I>(params).take(ctx);
        if (r) {
          std::get<I>(slots).emplace(std::move(*r));
        } else {
          error = std::move(r.error());
        }
      }(),
      ...);
  return error;
}

template <class Params, class Body, class Slots, std::size_t... I>
decltype(auto) call_body(Body& body, Slots& slots, std::index_sequence<I...>) {
  return body(std::tuple_element_t<I, Params>::pass(*std::get<I>(slots))...);
}

template <class... P>
using SlotsOf = std::tuple<std::optional<typename P::type>...>;

using Route = std::function<void(const shell::AppHandle&, shell::Invoke)>;

struct Command {
  CommandInfo info;
  Route route;
};

template <class Body, class... P>
Command at_once(std::string_view name, Body body, P... params) {
  return Command{
      {name, RunMode::at_once},
      [body, params = std::tuple<P...>(params...)](const shell::AppHandle& app, shell::Invoke call) mutable {
        using Params = std::tuple<P...>;
        SlotsOf<P...> slots;
        CallContext ctx{call.command, call.body, app, call.window};
        auto seq = std::index_sequence_for<P...>{};
        answer_at_once(call.command, *call.reply, [&]() -> core::CommandResult {
          if (auto error = take_all(ctx, slots, params, seq)) return std::unexpected(std::move(*error));
          return call_body<Params>(body, slots, seq);
        });
      }};
}

template <class Body, class... P>
asio::awaitable<core::CommandResult> run_body(shell::AppHandle app, shell::Invoke call, Body body,
                                              std::tuple<P...> params) {
  using Params = std::tuple<P...>;
  SlotsOf<P...> slots;
  CallContext ctx{call.command, call.body, app, call.window};
  auto seq = std::index_sequence_for<P...>{};
  if (auto error = take_all(ctx, slots, params, seq)) co_return std::unexpected(std::move(*error));
  // The parameters live in this frame until the body's task ends, so the body may hold references.
  // Built outside the co_await: g++ 12 can destroy a temporary twice when it is made inside one.
  auto body_task = call_body<Params>(body, slots, seq);
  core::CommandResult result = co_await std::move(body_task);
  co_return result;
}

template <class Body, class... P>
Command task(std::string_view name, Body body, P... params) {
  return Command{
      {name, RunMode::task},
      [body, params = std::tuple<P...>(params...)](const shell::AppHandle& app, shell::Invoke call) {
        std::string command = call.command;
        auto reply = call.reply;
        auto running = run_body(app, std::move(call), body, params);
        app->runtime().spawn(answer_task(std::move(command), std::move(reply), std::move(running)));
      }};
}

// The body blocks (the credential store, SQLite, the sound server): it runs on the blocking pool, in
// its lane when it has one, so the main loop answers other calls meanwhile. The arguments are taken
// on the main thread, and a lane's jobs are handed in there too, so a lane keeps the calls' order.
template <class Body, class... P>
Command blocking(std::string_view name, std::optional<std::string_view> lane, Body body, P... params) {
  return Command{
      {name, RunMode::blocking},
      [body, lane, params = std::tuple<P...>(params...)](const shell::AppHandle& app, shell::Invoke call) {
        using Params = std::tuple<P...>;
        auto slots = std::make_shared<SlotsOf<P...>>();
        CallContext ctx{call.command, call.body, app, call.window};
        auto seq = std::index_sequence_for<P...>{};
        if (auto error = take_all(ctx, *slots, params, seq)) {
          answer(*call.reply, std::unexpected(std::move(*error)));
          return;
        }
        // The job owns what the body is given (the app among it) so that it never outlives them.
        auto job = [body, slots, app]() mutable -> core::CommandResult {
          return call_body<Params>(body, *slots, std::index_sequence_for<P...>{});
        };
        auto& pool = app->runtime().blocking();
        auto handle = lane ? pool.lane(*lane).spawn(std::move(job)) : pool.spawn(std::move(job));
        auto joining = join_blocking_body(call.command, std::move(handle));
        app->runtime().spawn(answer_task(call.command, call.reply, std::move(joining)));
      }};
}

template <class T>
State<T> state(std::string_view field = "state") {
  return State<T>{field};
}
template <class T>
Arg<T> arg(std::string_view key) {
  return Arg<T>{key};
}

// ---- the bodies that stand in the dispatcher ----

core::CommandResult oauth_start_body(oauth::OauthState& state, OptString purpose) {
  auto port = oauth::start(state, std::move(purpose));
  if (!port) return std::unexpected(std::move(port.error()));
  return core::command_value(core::JsonValue(*port));
}

core::CommandResult oauth_cancel_body(oauth::OauthState& state) {
  oauth::cancel(state);
  return core::command_null();
}

using audio::AudioState;
using chrome::ChromeState;
using chrome::ChromeTransportGate;
using chrome_extension::ChromeExtensionState;
using oauth::OauthState;
using operator_::OperatorState;
using window_material::WindowMaterialState;
using worker::WorkerState;

constexpr std::string_view kAudioLane = "system audio";

std::vector<Command> build_table() {
  namespace ce = chrome_extension;
  namespace op = operator_::commands;
  namespace wk = worker;
  std::vector<Command> t;
  // Answered at once on the main thread.
  t.push_back(at_once("list_audio_sources", &audio::commands::list_audio_sources));
  t.push_back(at_once("set_tray_menu", &tray::set_tray_menu, AppParam{}, arg<tray::TrayMenuData>("data")));
  t.push_back(at_once("quit_check_answer", &tray::answer_quit_check, AppParam{}, WindowParam{},
                      arg<tray::QuitCheckAnswer>("answer")));
  t.push_back(at_once("window_material", &window_material::window_material, WindowParam{},
                      state<WindowMaterialState>()));
  t.push_back(at_once("chrome_status", &chrome::chrome_status, state<ChromeState>()));
  t.push_back(at_once("operator_begin", &op::operator_begin, state<OperatorState>(),
                      arg<op::ApprovedManifest>("manifest")));
  t.push_back(at_once("operator_pause", &op::operator_pause, state<OperatorState>()));
  t.push_back(at_once("operator_resume", &op::operator_resume, state<OperatorState>()));
  t.push_back(at_once("operator_cancel", &op::operator_cancel, state<OperatorState>()));
  t.push_back(at_once("operator_complete", &op::operator_complete, state<OperatorState>()));
  t.push_back(at_once("operator_snapshot", &op::operator_snapshot, AppParam{}, state<OperatorState>()));
  t.push_back(at_once("operator_emergency_stop", &op::operator_emergency_stop, state<OperatorState>()));
  t.push_back(at_once("computer_cancel", &op::computer_cancel, state<OperatorState>(),
                      arg<std::string>("sessionId")));
  t.push_back(at_once("oauth_start", &oauth_start_body, state<OauthState>(), arg<OptString>("purpose")));
  t.push_back(at_once("oauth_cancel", &oauth_cancel_body, state<OauthState>()));
  // On the blocking pool: starting a capture waits for the sound server (up to 10 s) and a stop waits
  // for a start in progress; one lane keeps a stop after the start it follows.
  t.push_back(blocking("start_system_audio", kAudioLane, &audio::commands::start_system_audio,
                       state<AudioState>(), arg<std::optional<std::uint32_t>>("targetPid"),
                       ChannelArg{"onChunk"}));
  t.push_back(
      blocking("stop_system_audio", kAudioLane, &audio::commands::stop_system_audio, state<AudioState>()));
  // The journal's key (the credential store) and its SQLite file: up to 30 s and 5 s.
  t.push_back(blocking("operator_reconcile_attempt", std::nullopt, &op::operator_reconcile_attempt,
                       AppParam{}, arg<std::string>("attemptId"),
                       arg<op::ReconciliationEvidence>("evidence")));
  t.push_back(blocking("operator_uncertain_attempts", std::nullopt, &op::operator_uncertain_attempts,
                       AppParam{}));
  // Tasks on the asynchronous runtime.
  t.push_back(task("oauth_wait", &oauth::oauth_wait, AppParam{}, state<OauthState>(),
                   arg<std::string>("state"), arg<OptString>("consentUrl")));
  t.push_back(task("oauth_wait_redirect", &oauth::oauth_wait_redirect, AppParam{}, state<OauthState>(),
                   arg<std::string>("state"), arg<OptString>("consentUrl")));
  t.push_back(task("oauth_exchange", &oauth::oauth_exchange, arg<std::string>("code"),
                   arg<std::string>("codeVerifier"), arg<std::string>("redirectUri"),
                   arg<std::string>("clientId"), arg<OptString>("clientSecret")));
  t.push_back(task("save_export_file", &export_file::save_export_file, AppParam{},
                   arg<std::string>("fileName"), arg<std::string>("contentsBase64")));
  t.push_back(task("worker_status", &wk::worker_status, state<WorkerState>()));
  t.push_back(task("worker_pause", &wk::worker_pause, state<WorkerState>()));
  t.push_back(task("worker_resume", &wk::worker_resume, state<WorkerState>()));
  t.push_back(task("worker_drain", &wk::worker_drain, state<WorkerState>(), arg<std::uint64_t>("timeoutMs")));
  t.push_back(task("worker_emergency_stop", &wk::worker_emergency_stop, state<WorkerState>()));
  t.push_back(task("worker_set_preferences", &wk::worker_set_preferences, state<WorkerState>(),
                   arg<wk::PreferencesPatch>("preferences")));
  t.push_back(task("worker_grant_folder", &wk::worker_grant_folder, AppParam{}, state<WorkerState>()));
  t.push_back(task("worker_revoke_folder", &wk::worker_revoke_folder, state<WorkerState>(),
                   arg<std::string>("grantId")));
  t.push_back(task("worker_set_credential", &wk::worker_set_credential, state<WorkerState>(),
                   arg<std::string>("baseUrl"), arg<std::string>("deviceId"), arg<std::string>("deviceToken"),
                   arg<std::string>("userId")));
  t.push_back(task("worker_sign_out", &wk::worker_sign_out, state<WorkerState>()));
  t.push_back(task("worker_operator_update", &wk::worker_operator_update, state<WorkerState>(),
                   arg<std::string>("taskId"), arg<std::string>("decision")));
  t.push_back(task("operator_recover_attempts", &op::operator_recover_attempts, AppParam{}));
  t.push_back(task("operator_execute_text_intent", &op::operator_execute_text_intent, AppParam{},
                   state<OperatorState>(), arg<std::string>("intentId"), arg<std::string>("currentPatientId"),
                   arg<std::string>("currentPayloadHash"), arg<Identifiers>("identifiers")));
  t.push_back(task("operator_execute_proposal", &op::operator_execute_proposal, AppParam{},
                   state<OperatorState>(), arg<op::OperatorGoal>("goal"), arg<op::UiSnapshot>("snapshot"),
                   arg<op::ModelActionProposal>("proposal"), arg<op::TraversalProgress>("progress"),
                   arg<Identifiers>("identifiers"), arg<std::string>("jobId"), arg<std::string>("bundleId"),
                   arg<std::string>("payloadHash"), arg<std::string>("logicalAttemptId")));
  t.push_back(task("operator_observe_foreground", &op::operator_observe_foreground, AppParam{},
                   state<OperatorState>(), arg<std::string>("patientId"), arg<Identifiers>("identifiers"),
                   arg<OptString>("section")));
  t.push_back(task("operator_capture_snapshot", &op::operator_capture_snapshot, AppParam{},
                   state<OperatorState>(), arg<std::string>("patientId"), arg<Identifiers>("identifiers"),
                   arg<OptString>("section")));
  t.push_back(task("operator_capture_foreground", &op::operator_capture_foreground, AppParam{},
                   state<OperatorState>(), arg<Identifiers>("identifiers")));
  t.push_back(task("computer_request", &op::computer_request, state<OperatorState>(),
                   arg<std::string>("sessionId"), arg<std::string>("requestId"),
                   arg<std::string>("operation"), arg<core::JsonValue>("arguments")));
  t.push_back(task("chrome_extension_status", &ce::chrome_extension_status, AppParam{},
                   state<ChromeExtensionState>()));
  t.push_back(
      task("chrome_extension_setup", &ce::chrome_extension_setup, AppParam{}, state<ChromeExtensionState>()));
  t.push_back(task("chrome_extension_open_settings", &ce::chrome_extension_open_settings, AppParam{},
                   state<ChromeExtensionState>(), arg<std::optional<Strings>>("origins")));
  t.push_back(task("chrome_extension_connect", &ce::chrome_extension_connect, AppParam{},
                   arg<std::string>("sessionId"), arg<std::string>("relayUrl"), arg<std::string>("ticket"),
                   arg<std::string>("origin"), arg<std::optional<Strings>>("allowedOrigins"),
                   arg<std::optional<bool>>("allowNavigation"), arg<OptString>("taskProfile")));
  t.push_back(task("chrome_extension_disconnect", &ce::chrome_extension_disconnect, AppParam{},
                   state<ChromeExtensionState>(), arg<std::string>("sessionId")));
  t.push_back(task("chrome_extension_preview", &ce::chrome_extension_preview, state<ChromeExtensionState>(),
                   arg<std::string>("sessionId")));
  t.push_back(task("chrome_extension_record_start", &ce::chrome_extension_record_start, AppParam{},
                   state<ChromeExtensionState>(), arg<Strings>("origins"),
                   arg<std::optional<std::uint64_t>>("maxDurationMs"), arg<OptString>("recordingId")));
  t.push_back(task("chrome_extension_record_status", &ce::chrome_extension_record_status, AppParam{},
                   state<ChromeExtensionState>()));
  t.push_back(task("chrome_extension_record_mark", &ce::chrome_extension_record_mark, AppParam{},
                   state<ChromeExtensionState>(), arg<std::string>("kind"), arg<OptString>("text")));
  t.push_back(task("chrome_extension_record_stop", &ce::chrome_extension_record_stop, AppParam{},
                   state<ChromeExtensionState>(), arg<bool>("discard")));
  t.push_back(task("chrome_extension_record_scrub", &ce::chrome_extension_record_scrub, AppParam{},
                   state<ChromeExtensionState>(), arg<Strings>("texts")));
  t.push_back(task("chrome_disconnect", &chrome::chrome_disconnect, state<ChromeState>(),
                   arg<std::string>("sessionId")));
  // No task profile: a `taskProfile` key sent with it is ignored like every unlisted key.
  t.push_back(task("chrome_connect", &chrome::chrome_connect, AppParam{}, state<ChromeState>(),
                   state<ChromeExtensionState>("extension_state"),
                   state<ChromeTransportGate>("transport_gate"), arg<std::string>("sessionId"),
                   arg<std::string>("relayUrl"), arg<std::string>("ticket"), arg<std::string>("origin"),
                   arg<std::optional<Strings>>("allowedOrigins"),
                   arg<std::optional<bool>>("allowNavigation")));
  return t;
}

constexpr std::size_t kShortestName = 10;
constexpr std::size_t kLongestName = 30;

struct Table {
  std::vector<Command> commands = build_table();
  std::vector<CommandInfo> infos;
  std::array<std::vector<const Command*>, kLongestName + 1> by_length;
  Table() {
    for (const auto& c : commands) {
      infos.push_back(c.info);
      by_length[c.info.name.size()].push_back(&c);
    }
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

std::span<const CommandInfo> command_infos() {
  return table().infos;
}

std::string failed_sentence(std::string_view command) {
  return "The command " + std::string(command) + " failed unexpectedly; try again.";
}

std::string unanswered_sentence(std::string_view command) {
  return "The command " + std::string(command) + " ended without an answer; try again.";
}

void answer_at_once(std::string_view command, shell::InvokeReply& reply,
                    const std::function<core::CommandResult()>& body) {
  core::CommandResult result = std::unexpected(failed_sentence(command));
  try {
    result = body();
  } catch (...) {
    result = std::unexpected(failed_sentence(command));
  }
  answer(reply, std::move(result));
}

asio::awaitable<void> answer_task(std::string command, std::shared_ptr<shell::InvokeReply> reply,
                                  asio::awaitable<core::CommandResult> body) {
  AnswerGuard guard(command, std::move(reply));
  core::CommandResult result = std::unexpected(failed_sentence(command));
  try {
    result = co_await std::move(body);
  } catch (...) {
    // An abort from the runtime lands here too: the call is answered either way.
    result = std::unexpected(failed_sentence(command));
  }
  auto answering = guard.take();
  answer(*answering, std::move(result));
}

}  // namespace commands

bool dispatch_command(const shell::AppHandle& app, shell::Invoke call) {
  const auto& name = call.command;
  if (name.size() < commands::kShortestName || name.size() > commands::kLongestName) return false;
  for (const auto* c : commands::table().by_length[name.size()]) {
    if (c->info.name == name) {
      c->route(app, std::move(call));
      return true;
    }
  }
  return false;
}

}  // namespace quorval::app
