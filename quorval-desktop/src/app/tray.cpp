#include "app/tray.h"

#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/app_windows.h"
#include "app/tray_icon.h"
#include "audio/audio_state.h"
#include "core/logging.h"
#include "core/thread_name.h"
#include "run.h"
#include "worker/worker.h"
#include "worker/worker_state.h"

namespace quorval::app::tray {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

auto log() {
  return core::logger("quorval_desktop_lib::worker::tray");
}

std::string_view state_label(std::uint8_t state) {
  switch (state) {
    case 1:
      return "Connecting…";
    case 2:
      return "Online";
    case 3:
      return "Offline";
    case 4:
      return "Paused";
    default:
      return "";
  }
}

bool shows_worker(const std::optional<std::uint8_t>& state) {
  return state && *state >= 1 && *state <= 4;
}

void item(shell::MenuModel& m, std::string id, std::string text, bool enabled = true) {
  m.push_back(shell::MenuEntry{false, std::move(id), std::move(text), enabled});
}
void separator(shell::MenuModel& m) {
  m.push_back(shell::MenuEntry{true, {}, {}, false});
}

void push_link_section(shell::MenuModel& m, std::string_view section, std::string_view title,
                       std::string_view route, const std::vector<TrayLink>& links) {
  item(m, "hdr_" + std::string(section), std::string(title), false);
  if (links.empty()) {
    item(m, "empty_" + std::string(section), "  None yet", false);
    return;
  }
  for (std::size_t i = 0; i < links.size() && i < 3; ++i) item(m, "nav:" + links[i].route, links[i].label);
  if (links.size() >= 4) item(m, "nav:" + std::string(route), "More…");
}

// The worker when the cell holds the device worker itself; null while it is empty.
std::shared_ptr<worker::Worker> device_worker(const shell::AppHandle& app) {
  auto state = app->try_state<worker::WorkerState>();
  if (!state) return nullptr;
  return std::dynamic_pointer_cast<worker::Worker>(state->worker());
}

asio::awaitable<void> pause_device_work(shell::AppHandle app, std::shared_ptr<worker::Worker> worker,
                                        bool paused) {
  auto saved = worker->set_paused(paused);
  if (saved) co_return;
  // The tray has no answer to give: the user is told by a notification.
  std::string body = std::string(paused ? "Device work is paused" : "Device work is resumed") +
                     ", but this computer could not save that: " + saved.error();
  if (auto shown = app->notify(std::string(worker::kStopNotSavedTitle), std::move(body)); !shown)
    log()->warn("the notification that a pause was not saved failed: {}", shown.error());
}

// The worker's wind-down; it tells the user itself when the pause could not be saved.
asio::awaitable<void> finish_stop(std::shared_ptr<worker::StopSwitch> stop) {
  (void)co_await stop->finish(worker::StopSource::tray);
}

// The program's stop switch; the worker's own when the program registered none.
std::shared_ptr<worker::StopSwitch> stop_switch_of(const shell::AppHandle& app) {
  if (auto s = app->try_state<worker::StopSwitch>()) return s;
  if (auto w = device_worker(app)) return std::shared_ptr<worker::StopSwitch>(w, &w->stop_switch());
  return nullptr;
}

// The task runs on the application's own runtime, so it holds the application weakly: a strong
// handle would keep the application alive after its owner let go, and end it later on this thread.
asio::awaitable<void> delayed_refresh(std::weak_ptr<shell::App> weak, std::shared_ptr<core::Clock> clock,
                                      core::Duration remaining) {
  co_await clock->sleep_for(remaining);
  if (auto app = weak.lock()) refresh_tray_menu(app);
}

}  // namespace

shell::MenuModel tray_menu_items(const TrayMenuSnapshot& s) {
  shell::MenuModel m;
  if (s.data.recording) {
    // The recording goes on while the window is away; this brings it back to the consultation.
    item(m, "nav:/scribe", "● Recording a consultation — open it");
    separator(m);
  }
  if (shows_worker(s.worker_state)) {
    std::string text = "● Device work: " + std::string(state_label(*s.worker_state));
    if (s.running > 0) text += " · " + std::to_string(s.running) + " running";
    item(m, "worker:status", std::move(text), false);
    if (*s.worker_state == 4) {
      item(m, "worker:resume", "Resume device work");
    } else {
      item(m, "worker:pause", "Pause device work");
    }
    item(m, "worker:stop", "Emergency stop");
    separator(m);
  }
  push_link_section(m, "c", "Recent consultations", "/consultations", s.data.consultations);
  separator(m);
  push_link_section(m, "chat", "Recent chats", "/navomer", s.data.chats);
  separator(m);
  item(m, "open", "Open Quorval Kiv");
  item(m, "quit", "Quit Quorval Kiv");
  return m;
}

std::expected<void, std::string> create_tray_icon(const shell::AppHandle& app) {
  shell::TrayConfig config;
  config.id = std::string(kTrayId);
  config.tooltip = std::string(kTrayTooltip);
  // Not a rebuild: the first refresh after start-up runs at once.
  config.menu = tray_menu_items(TrayMenuSnapshot{});
  auto image = decode_tray_icon(tray_icon_png());
  if (!image) return std::unexpected(image.error());
  config.icon_png = std::string(tray_icon_png());
  config.menu_on_left_click = false;
  config.on_menu_event = on_tray_menu_event;
  config.on_icon_event = on_tray_icon_event;
  // Later code finds the icon by its id; the handle is not kept.
  auto tray = app->create_tray(std::move(config));
  if (!tray) return std::unexpected(tray.error());
  return {};
}

void on_tray_menu_event(const shell::AppHandle& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    confirm_quit(app);
  } else if (id.starts_with("nav:")) {
    // A failed emit still brings the window forward.
    (void)app->emit(kNavigateEvent, core::JsonValue(id.substr(4)));
    show_main_window(app);
  } else if (id == "worker:pause" || id == "worker:resume") {
    // The task keeps the worker alive until it is done; the handler returns at once.
    if (auto w = device_worker(app))
      app->runtime().spawn(pause_device_work(app, std::move(w), id == "worker:pause"));
  } else if (id == "worker:stop") {
    // Through the switch, worker or not: the operator's input stops at once, here, even when device
    // work never started; the worker's share winds down on a task of its own.
    if (auto s = stop_switch_of(app)) {
      s->halt(worker::StopSource::tray);
      app->runtime().spawn(finish_stop(std::move(s)));
    }
  }
  // Headers, placeholders and the status line do nothing.
}

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left &&
      event.state == shell::ButtonState::up) {
    show_main_window(app);
  }
}

namespace {

// What quitting now would end or lose; `page` none: the page was asked and did not answer.
void decide_quit(const shell::AppHandle& app, bool page_asked, const std::optional<QuitCheckAnswer>& page) {
  std::size_t count = 0;
  if (auto state = app->try_state<worker::WorkerState>()) {
    if (auto w = state->worker()) count = w->running_work_count();
  }
  // A consultation being recorded takes the far side from the system audio capture: quitting
  // would end it without a word, so it asks as for device work.
  bool recording = page && page->recording;
  if (auto audio_state = app->try_state<audio::AudioState>()) {
    auto running = audio::system_audio_running(*audio_state);
    recording = recording || !running || *running;  // a state that cannot be read is not taken for idle
  }
  const bool unsaved = page && page->unsaved;
  const bool unanswered = page_asked && !page;
  if (count == 0 && !recording && !unsaved && !unanswered) {
    app->request_exit(0);
    return;
  }
  shell::MessageDialog box;
  box.title = "Quit Quorval Kiv?";
  const std::string work = std::string(count == 1 ? "a task" : "tasks") + " for your bots on this computer";
  std::string text;
  if (recording && count > 0) {
    text = "A consultation is being recorded and Quorval is working on " + work +
           ". Quitting ends the recording and stops that work.";
  } else if (recording) {
    text = "A consultation is being recorded. Quitting ends the recording.";
  } else if (count > 0) {
    text = "Quorval is working on " + work + ". Quitting stops that work.";
  }
  auto add = [&text](std::string_view sentence) {
    text += (text.empty() ? "" : " ") + std::string(sentence);
  };
  if (unsaved) add(kQuitUnsavedText);
  if (unanswered) add(kQuitUnansweredText);
  box.text = std::move(text);
  box.level = shell::MessageLevel::warning;
  box.ok_label = "Quit anyway";
  box.cancel_label = "Keep running";
  // The box waits for the user on a thread of its own; the caller returns at once.
  std::thread([app, box = std::move(box)]() mutable {
    core::name_this_thread("quorval-quitbox");
    auto answer = app->dialogs().message(std::move(box));
    if (answer && *answer && (**answer == "Quit anyway" || **answer == "Yes" || **answer == "OK")) {
      // The exit passes the worker's exit hook, which lets running work drain first.
      app->request_exit(0);
    }
  }).detach();
}

// Puts the quit question to the page and waits for its answer, at most kQuitCheckLimit.
asio::awaitable<void> ask_page_then_quit(shell::AppHandle app, std::shared_ptr<TrayState> state) {
  std::uint64_t id = 0;
  {
    auto quit = state->quit.lock_ignoring_poison();
    id = ++quit->last_id;
    quit->answer.reset();
  }
  auto answered = [&]() -> std::optional<QuitCheckAnswer> {
    auto quit = state->quit.lock_ignoring_poison();
    if (quit->answer && quit->answer->id == id) return quit->answer;
    return std::nullopt;
  };
  // A second Quit while this one waits asks again; that newer question decides, this one says nothing.
  auto superseded = [&] { return state->quit.lock_ignoring_poison()->last_id != id; };
  const auto clock = app->runtime().shared_clock();
  const auto deadline = clock->now() + kQuitCheckLimit;
  auto waiter = state->quit_answered.register_waiter();
  core::JsonValue question = core::JsonValue::object();
  question.set("id", id);
  // A failed emit is a page that cannot answer: the deadline ends the wait and the dialog asks.
  if (auto sent = app->emit(kQuitCheckEvent, question); !sent)
    log()->warn("the quit question could not reach the window: {}", sent.error());
  std::optional<QuitCheckAnswer> page = answered();
  while (!page && clock->now() < deadline) {
    co_await (waiter.wait() || clock->sleep_until(deadline));
    // Registered again before the look, so an answer in between still wakes the next wait.
    waiter = state->quit_answered.register_waiter();
    page = answered();
    if (!page && superseded()) co_return;
  }
  if (!page && superseded()) co_return;
  if (page)
    log()->info("the window answered the quit question (recording: {}, unsaved: {})", page->recording,
                page->unsaved);
  if (!page) log()->warn("the window did not answer the quit question within {} s", kQuitCheckLimit.count());
  decide_quit(app, true, page);
}

}  // namespace

void confirm_quit(const shell::AppHandle& app) {
  // Without a main window there is no page to hold a recording or an unsaved note.
  auto state = app->try_state<TrayState>();
  if (!app->get_window(kMainWindow)) {
    decide_quit(app, false, std::nullopt);
    return;
  }
  if (!state) {
    decide_quit(app, true, std::nullopt);
    return;
  }
  // The page's answer is awaited on the runtime; the caller (a menu handler, the main loop) returns at once.
  app->runtime().spawn(ask_page_then_quit(app, std::move(state)));
}

core::CommandResult answer_quit_check(const shell::AppHandle& app, const shell::WindowHandle& window,
                                      QuitCheckAnswer answer) {
  auto state = app->try_state<TrayState>();
  if (!state) return std::unexpected("tray state poisoned");
  // The main window's page is the one asked; another window of ours does not answer for it.
  if (!window || window->label() != kMainWindow) return core::command_null();
  {
    auto quit = state->quit.lock_ignoring_poison();
    // Only the question still out: an old page's late answer decides nothing.
    if (answer.id != quit->last_id) return core::command_null();
    quit->answer = answer;
  }
  state->quit_answered.notify_waiters();
  return core::command_null();
}

void say_hidden_to_tray_once(const shell::AppHandle& app) {
  auto state = app->try_state<TrayState>();
  if (!state || state->told_hidden.exchange(true)) return;
  if (auto shown = app->notify(std::string(kHiddenTitle), std::string(kHiddenBody)); !shown)
    log()->warn("the notification that the window went to the tray failed: {}", shown.error());
}

core::CommandResult set_tray_menu(const shell::AppHandle& app, TrayMenuData data) {
  auto state = app->try_state<TrayState>();
  if (!state) return std::unexpected("tray state poisoned");
  {
    auto menu = state->menu.lock();
    if (!menu) return std::unexpected(menu.error());
    if ((*menu)->data == data) return core::command_null();
    (*menu)->data = std::move(data);
  }
  schedule_tray_refresh(app);
  return core::command_null();
}

void update_tray_status(const shell::AppHandle& app, std::uint32_t running,
                        std::optional<std::uint8_t> worker_state) {
  auto state = app->try_state<TrayState>();
  if (!state) return;
  {
    auto menu = state->menu.lock();
    if (!menu) return;
    auto& stored = **menu;
    bool changed = stored.worker_state.has_value() != worker_state.has_value() ||
                   (worker_state && (*stored.worker_state != *worker_state || stored.running != running));
    if (!changed) return;
    stored.worker_state = worker_state;
    stored.running = running;
  }
  schedule_tray_refresh(app);
}

void schedule_tray_refresh(const shell::AppHandle& app) {
  auto state = app->try_state<TrayState>();
  if (!state) return;
  auto& clock = app->runtime().clock();
  core::Duration remaining{0};
  {
    auto timing = state->timing.lock();
    // A broken timing lock schedules nothing again; a pending rebuild takes this request in.
    if (!timing || (*timing)->rebuild_pending) return;
    if (auto last = (*timing)->last_rebuild) {
      remaining = std::max(core::Duration{0}, std::chrono::duration_cast<core::Duration>(kRebuildInterval) -
                                                  (clock.now() - *last));
    }
    // Set before the task starts, so that two requests cannot both start one.
    if (remaining > core::Duration{0}) (*timing)->rebuild_pending = true;
  }
  if (remaining == core::Duration{0}) {
    refresh_tray_menu(app);
  } else {
    app->runtime().spawn(delayed_refresh(app, app->runtime().shared_clock(), remaining));
  }
}

void refresh_tray_menu(const shell::AppHandle& app) {
  auto state = app->try_state<TrayState>();
  if (!state) return;
  TrayMenuSnapshot snapshot;
  {
    auto menu = state->menu.lock();
    if (!menu) return;
    snapshot.data = (*menu)->data;
    snapshot.worker_state = (*menu)->worker_state;
    if (snapshot.worker_state) snapshot.running = (*menu)->running;
  }
  {
    auto timing = state->timing.lock();
    if (timing) {
      (*timing)->last_rebuild = app->runtime().clock().now();
      (*timing)->rebuild_pending = false;
    }
  }
  auto model = tray_menu_items(snapshot);
  // Menus belong to the main thread; rebuilds reach it in the order they were made, so the last
  // one set is the newest.
  std::weak_ptr<shell::App> weak = app;
  app->post_main([weak, model = std::move(model)]() mutable {
    auto a = weak.lock();
    if (!a) return;
    auto tray = a->tray_by_id(kTrayId);
    if (!tray) return;  // not created yet: the menu is dropped
    if (auto set = tray->set_menu(std::move(model)); !set)
      log()->warn("tray menu update failed: {}", set.error());
  });
}

}  // namespace quorval::app::tray
