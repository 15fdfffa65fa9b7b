#include "worker/browser_attach.h"

#include "core/logging.h"
#include "worker/service_address.h"
#include "worker/worker.h"

namespace quorval::worker {

namespace asio = boost::asio;

namespace {

void send_attach_failure(Worker& worker, const AttachExtension& frame, std::string_view reason) {
  worker.push_client_frame(client::AttachResult{frame.session_id, frame.run_id, false, std::string(reason)});
}

// The browser goes back when this attach still holds it.
void release_browser(WorkerShared& state, const std::string& session_id) {
  if (state.browser && state.browser->session_id == session_id) state.browser.reset();
}

void give_back(Worker& worker, const AttachExtension& frame, std::string_view reason) {
  {
    auto g = worker.lock_worker();
    release_browser(*g, frame.session_id);
  }
  send_attach_failure(worker, frame, reason);
}

}  // namespace

std::string_view browser_error_word(BrowserErrorKind kind) {
  switch (kind) {
    case BrowserErrorKind::needs_chrome:
      return "needs_chrome";
    case BrowserErrorKind::busy:
      return "busy";
    case BrowserErrorKind::refused:
      return "refused";
    case BrowserErrorKind::failed:
      return "failed";
  }
  return "failed";
}

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

asio::awaitable<void> attach_extension_relay(std::shared_ptr<Worker> worker, AttachExtension frame,
                                             BrowserConnect connect, EndReasonWord end_word) {
  const bool background = !(frame.mode && *frame.mode == "interactive");

  // Admission and reservation in one holding of the lock: two attaches cannot both find it free.
  // The input is checked inside the same holding, before anything is reserved or asked to give way:
  // a malformed attach must not end a background session it could never replace.
  std::optional<std::string> relay_url;
  std::optional<core::StatusValue> give_way;
  std::optional<std::string_view> refusal;
  // The stop this attach started under: at every commit point below, a stop since then (or a pause,
  // for a stop whose halt has run) ends the attach, and the service hears that it failed.
  StopSwitch& stop = worker->stop_switch();
  const StopEpoch stamped = stop.epoch();
  auto stopped = [&](const WorkerShared& state) {
    return state.paused || state.draining || state.signing_out || !stop.holds(stamped);
  };
  stop.reach(CommitPoint::admission);
  {
    auto g = worker->lock_worker();
    if (!g->credential) co_return;
    if (stopped(*g)) {
      refusal = "paused";
    } else if (background && !g->advertised.contains(std::string(kCapBrowserExtension))) {
      refusal = "needs_chrome";
    } else if (g->browser && (background || !g->browser->background)) {
      refusal = "busy";
    } else if (auto checked = check_relay_path(g->credential->base, frame.path, worker->allow_local_dev());
               !checked || !is_valid_session_id(frame.session_id)) {
      refusal = "refused";
    } else {
      relay_url = std::move(*checked);
      if (g->browser) {
        auto it = g->relay_sessions.find(g->browser->session_id);
        if (it != g->relay_sessions.end()) give_way = it->second.stop;
      }
      g->browser = BrowserHold{frame.session_id, background};
    }
  }
  if (refusal) {
    send_attach_failure(*worker, frame, *refusal);
    co_return;
  }
  // The background session is asked to give way; how it then ends is the relay's business.
  if (give_way) core::watch_mark_ready(*give_way);

  BrowserTask task{frame.session_id,   *relay_url,  frame.ticket,           frame.origins, frame.run_id,
                   frame.task_profile, frame.owner, frame.allow_navigation, background};
  stop.reach(CommitPoint::connect);
  if (stopped(*worker->lock_worker())) {
    give_back(*worker, frame, "paused");
    co_return;
  }
  auto connecting = connect(std::move(task));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    core::logger(kWorkerLogTarget)->info("device relay refused: {}", connected.error().message);
    give_back(*worker, frame, browser_error_word(connected.error().kind));
    co_return;
  }
  // A session that connected after a stop (an interactive one that waited for the background session
  // the stop ended, say) is not registered: it is stopped here, as the stop would have stopped it.
  auto refuse_connected = [&] {
    core::watch_mark_stopped(connected->run_state);
    give_back(*worker, frame, "paused");
  };

  std::optional<std::string> bot_name;
  if (frame.owner) bot_name = frame.owner->bot_name;
  RelaySession entry;
  entry.started_at = utc_civil_time(worker->clock().wall_now());
  entry.bot_name = bot_name;
  entry.stop = connected->run_state;
  auto attach = entry.attach;
  stop.reach(CommitPoint::registration);
  bool registered = false;
  {
    // Checked in the holding that registers: a stop whose halt comes later finds the entry.
    auto g = worker->lock_worker();
    if (!stopped(*g)) {
      g->relay_sessions.insert_or_assign(frame.session_id, std::move(entry));
      registered = true;
    }
  }
  if (!registered) {
    refuse_connected();
    co_return;
  }
  stop.reach(CommitPoint::report);
  bool reported = false;
  {
    // The success is queued in the holding that checks, so it never follows a stop's halt.
    auto g = worker->lock_worker();
    if (!stopped(*g)) {
      worker->push_client_frame(client::AttachResult{frame.session_id, frame.run_id, true, std::nullopt});
      reported = true;
    }
  }
  if (!reported) {
    // Registered, so the stop has marked it stopped or will; it is ended all the same and taken out.
    core::watch_mark_stopped(connected->run_state);
    {
      auto g = worker->lock_worker();
      auto it = g->relay_sessions.find(frame.session_id);
      if (it != g->relay_sessions.end() && it->second.attach == attach) g->relay_sessions.erase(it);
      release_browser(*g, frame.session_id);
    }
    send_attach_failure(*worker, frame, "paused");
    worker->task_finished().notify_waiters();
    worker->publish_status_if_changed();
    co_return;
  }
  worker->host().emit_worker_event(event::TaskStarted{frame.session_id, "browser", bot_name});
  worker->publish_status_if_changed();

  // A relay that went away without its reason has left "aborted" behind (the relay's own rule).
  auto ending = connected->end_reason.wait_set();
  const std::uint8_t reason = co_await std::move(ending);

  {
    auto g = worker->lock_worker();
    auto it = g->relay_sessions.find(frame.session_id);
    // An entry of a later attach with the same id stays.
    if (it != g->relay_sessions.end() && it->second.attach == attach) g->relay_sessions.erase(it);
    release_browser(*g, frame.session_id);
  }
  // The pump sets its end reason last, so a write still flagged now never got its reply.
  std::string outcome = end_word(reason);
  if (connected->in_flight_write && connected->in_flight_write->load()) {
    core::logger(kWorkerLogTarget)
        ->warn("device relay {} ended ({}) while a write was out at the extension", frame.session_id, outcome);
    outcome = std::string(kWriteInFlightOutcome);
  }
  worker->host().emit_worker_event(
      event::TaskFinished{frame.session_id, "browser", bot_name, std::move(outcome)});
  worker->task_finished().notify_waiters();
  worker->publish_status_if_changed();
}

}  // namespace quorval::worker
