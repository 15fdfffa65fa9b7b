#include "tray.h"

#include <thread>

#include "run.h"
#include "worker/worker_state.h"

namespace quorval::tray {
namespace {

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

}  // namespace

shell::MenuModel tray_menu_items(const TrayMenuSnapshot& s) {
  shell::MenuModel m;
  if (s.worker_state && *s.worker_state >= 1 && *s.worker_state <= 4) {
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
  config.menu = tray_menu_items(TrayMenuSnapshot{});
  config.menu_on_left_click = false;
  config.on_menu_event = on_tray_menu_event;
  config.on_icon_event = on_tray_icon_event;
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
    (void)app->emit("tray://navigate", core::JsonValue(id.substr(4)));
    show_main_window(app);
  }
  // The worker actions arrive with the device worker.
}

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left &&
      event.state == shell::ButtonState::up) {
    show_main_window(app);
  }
}

void confirm_quit(const shell::AppHandle& app) {
  std::size_t count = 0;
  if (auto state = app->try_state<worker::WorkerState>()) {
    if (auto w = state->worker()) count = w->running_work_count();
  }
  if (count == 0) {
    app->request_exit(0);
    return;
  }
  shell::MessageDialog box;
  box.title = "Quit Quorval Kiv?";
  box.text = std::string("Quorval is working on ") + (count == 1 ? "a task" : "tasks") +
             " for your bots on this computer. Quitting stops that work.";
  box.level = shell::MessageLevel::warning;
  box.ok_label = "Quit anyway";
  box.cancel_label = "Keep running";
  // The box waits for the user on a thread of its own; the handler returns at once.
  std::thread([app, box = std::move(box)]() mutable {
    auto answer = app->dialogs().message(std::move(box));
    if (answer && *answer && (**answer == "Quit anyway" || **answer == "Yes" || **answer == "OK")) {
      app->request_exit(0);
    }
  }).detach();
}

}  // namespace quorval::tray
