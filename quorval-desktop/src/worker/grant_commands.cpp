// The worker commands of folder grants, consent answers and preferences.

#include <memory>
#include <optional>
#include <string>

#include "core/logging.h"
#include "core/runtime.h"
#include "worker/worker.h"
#include "worker/worker_commands.h"

namespace quorval::worker {

namespace {

inline constexpr char kPickFolderTitle[] = "Choose a folder Quorval's bots may read";

// The worker behind the cell; null while device work is still starting.
std::shared_ptr<Worker> worker_in(const WorkerState& state) {
  return std::dynamic_pointer_cast<Worker>(state.worker());
}

core::CommandResult still_starting() {
  return std::unexpected(std::string(kWorkerStarting));
}

core::CommandResult status_answer(Worker& worker) {
  auto text = status_json(worker.worker_status_snapshot());
  if (!text) return std::unexpected("The answer could not be written: " + text.error());
  return core::CommandValue{std::move(*text)};
}

}  // namespace

Task<core::CommandResult> worker_grant_folder(shell::AppHandle app, WorkerState& state) {
  auto worker = worker_in(state);
  if (!worker) co_return still_starting();
  // The dialog blocks until the person closes it: a pool thread waits for it, never the runtime.
  auto job = [app] { return app->dialogs().pick_folder(kPickFolderTitle); };
  auto handle = app->runtime().blocking().spawn(std::move(job));
  auto picked = co_await handle.join();
  if (!picked) co_return std::unexpected(std::string("The folder picker closed unexpectedly."));
  if (!*picked) {
    core::logger(kWorkerLogTarget)->warn("folder picker unavailable: {}", picked->error());
    co_return std::unexpected(std::string("The folder picker closed unexpectedly."));
  }
  if (!**picked) co_return core::command_null();
  auto granted = worker->grant_folder(***picked);
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  core::JsonValue answer = core::JsonValue::object();
  answer.set("id", granted->id);
  answer.set("name", granted->name);
  co_return core::command_value(answer);
}

Task<core::CommandResult> worker_revoke_folder(WorkerState& state, std::string grant_id) {
  auto worker = worker_in(state);
  if (!worker) co_return still_starting();
  auto status = worker->revoke_folder(grant_id);
  // Only when neither the settings file nor the revocation record could keep it.
  if (!status)
    co_return std::unexpected("The folder is no longer shared, but that could not be saved (" +
                              status.error() +
                              "); it holds until Quorval quits, and is saved with the next change.");
  auto text = status_json(*status);
  if (!text) co_return std::unexpected("The answer could not be written: " + text.error());
  co_return core::CommandValue{std::move(*text)};
}

Task<core::CommandResult> worker_operator_update(WorkerState& state, std::string task_id,
                                                 std::string decision) {
  // The decision word is checked before anything else, also before the worker exists.
  if (decision != "allow" && decision != "deny") {
    co_return std::unexpected(std::string("The decision must be \"allow\" or \"deny\"."));
  }
  auto worker = worker_in(state);
  if (!worker) co_return still_starting();
  auto answered = worker->answer_consent(task_id, decision == "allow");
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return core::command_null();
}

Task<core::CommandResult> worker_set_preferences(WorkerState& state, PreferencesPatch patch) {
  auto worker = worker_in(state);
  if (!worker) co_return still_starting();
  // All or nothing: launch at login is switched first, and only once it has followed does the patch
  // reach the worker, the settings file and the link together. A refused switch leaves every
  // preference as it was.
  Preferences wanted;
  bool autostart_changes = false;
  {
    auto g = worker->lock_worker();
    wanted = g->settings.preferences;
    apply_preferences_patch(wanted, patch);
    autostart_changes = wanted.autostart != g->settings.preferences.autostart;
  }
  if (autostart_changes) {
    // Never under the worker lock: the system's launch-at-login switch may take its time.
    auto switched = worker->host().launch_at_login(wanted.autostart);
    if (!switched) co_return std::unexpected("Could not change launch at login: " + switched.error());
  }
  bool link_follows = false;
  std::optional<std::string> not_saved;
  {
    auto g = worker->lock_worker();
    const bool background_before = g->settings.preferences.background_mode;
    apply_preferences_patch(g->settings.preferences, patch);
    link_follows = background_before != g->settings.preferences.background_mode;
    if (auto saved = worker->save_worker_settings(*g); !saved) not_saved = saved.error();
  }
  if (link_follows) worker->worker_generation().bump();
  worker->publish_status_if_changed();
  if (not_saved)
    co_return std::unexpected("The preferences apply now, but they could not be saved (" + *not_saved +
                              "); they hold until Quorval quits, and are saved with the next change.");
  co_return status_answer(*worker);
}

}  // namespace quorval::worker
