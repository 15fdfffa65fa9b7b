#include "shell/headless/headless_app.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/json_writer.h"
#include "core/logging.h"
#include "shell/app_support.h"

namespace quorval::shell::headless {
namespace {

auto log() {
  return core::logger("quorval_desktop_lib::shell::headless");
}

}  // namespace

void block_exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- recorded replies ----

void RecordedReply::finish(bool ok, std::string json) {
  {
    std::lock_guard lock(mutex_);
    if (answer_) {
      ++answer_->times;
      return;
    }
    answer_ = Answer{ok, std::move(json), std::this_thread::get_id(), 1};
  }
  cv_.notify_all();
}

std::optional<RecordedReply::Answer> RecordedReply::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
  return answer_;
}

std::optional<RecordedReply::Answer> RecordedReply::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

// ---- windows ----

class HeadlessApp::Win final : public Window {
 public:
  Win(std::weak_ptr<HeadlessApp> app, std::string label, WindowPlacement placement, bool made)
      : app_(std::move(app)),
        label_(std::move(label)),
        placement_(placement),
        visible_(placement.visible),
        made_(made) {}

  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override {
    return change("show", [&] {
      make();
      visible_ = true;
    });
  }
  std::expected<void, std::string> hide() override {
    return change("hide", [&] {
      visible_ = false;
      focused_ = false;
    });
  }
  std::expected<void, std::string> unminimize() override {
    return change("unminimize", [&] {
      make();
      minimized_ = false;
    });
  }
  std::expected<void, std::string> set_focus() override {
    return change("set_focus", [&] {
      make();
      focused_ = true;
    });
  }
  std::expected<bool, std::string> is_visible() override {
    std::lock_guard lock(mutex_);
    if (destroyed_) return std::unexpected("window " + label_ + " was destroyed");
    return visible_;
  }
  std::expected<bool, std::string> is_focused() override {
    std::lock_guard lock(mutex_);
    if (destroyed_) return std::unexpected("window " + label_ + " was destroyed");
    return focused_;
  }
  std::expected<void, std::string> emit(std::string_view event, const core::JsonValue& payload) override {
    auto app = app_.lock();
    if (!app) return std::unexpected("the application has ended");
    app->record_event(label_, event, payload);
    return {};
  }

  void minimize() {
    std::lock_guard lock(mutex_);
    minimized_ = true;
    focused_ = false;
  }
  void destroy() {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
    visible_ = false;
  }
  WindowSnapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return WindowSnapshot{!destroyed_, made_, visible_, minimized_, focused_, placement_, operations_};
  }

 private:
  // Under mutex_.
  void make() {
    if (made_) return;
    made_ = true;
    log()->info("window {}: created", label_);
  }
  template <class F>
  std::expected<void, std::string> change(const char* what, F&& apply) {
    {
      std::lock_guard lock(mutex_);
      if (destroyed_) return std::unexpected("window " + label_ + " was destroyed");
      apply();
      operations_.emplace_back(what);
    }
    log()->info("window {}: {}", label_, what);
    return {};
  }

  const std::weak_ptr<HeadlessApp> app_;
  const std::string label_;
  const WindowPlacement placement_;
  mutable std::mutex mutex_;
  bool visible_;                         // guarded by mutex_
  bool minimized_ = false;               // guarded by mutex_
  bool focused_ = false;                 // guarded by mutex_
  bool destroyed_ = false;               // guarded by mutex_
  bool made_;                            // guarded by mutex_
  std::vector<std::string> operations_;  // guarded by mutex_
};

// ---- tray ----

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayConfig config) : config_(std::move(config)), menu_(config_.menu) {}
  const std::string& id() const override { return config_.id; }
  std::expected<void, std::string> set_menu(MenuModel menu) override {
    std::lock_guard lock(mutex_);
    updates_.push_back(menu);
    menu_ = std::move(menu);
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    std::lock_guard lock(mutex_);
    tooltip_ = std::move(tooltip);
    return {};
  }
  MenuModel menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  std::vector<MenuModel> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  const TrayConfig& config() const { return config_; }

 private:
  const TrayConfig config_;
  mutable std::mutex mutex_;
  MenuModel menu_;                      // guarded by mutex_
  std::vector<MenuModel> updates_;      // guarded by mutex_
  std::optional<std::string> tooltip_;  // guarded by mutex_
};

// ---- channels ----

class HeadlessApp::HeadlessChannel final : public Channel {
 public:
  HeadlessChannel(std::weak_ptr<HeadlessApp> app, std::string window, std::uint32_t id)
      : app_(std::move(app)), window_(std::move(window)), id_(id) {}
  std::uint32_t id() const override { return id_; }
  std::expected<void, std::string> send(const core::JsonValue& message) override {
    auto app = app_.lock();
    if (!app) return std::unexpected("the application has ended");
    app->record_channel(window_, id_, message);
    return {};
  }

 private:
  const std::weak_ptr<HeadlessApp> app_;
  const std::string window_;
  const std::uint32_t id_;
};

// ---- dialogs ----

class HeadlessApp::ScriptedDialogs final : public Dialogs {
 public:
  using Answer = std::expected<std::optional<std::string>, std::string>;

  void script(Answer a) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(a));
  }
  std::vector<DialogRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(std::string title) override {
    return as_path(next({"pick_folder", std::move(title), {}, {}}));
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      std::string title, std::string default_name) override {
    return as_path(next({"save_file", std::move(title), std::move(default_name), {}}));
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_file_filtered(
      std::string title, std::string default_name, std::vector<FileFilter> filters) override {
    return as_path(next({"save_file", std::move(title), std::move(default_name), std::move(filters)}));
  }
  std::expected<MessageAnswer, std::string> message(MessageDialog dialog) override {
    return next({"message", std::move(dialog.title), std::move(dialog.text), {}});
  }

 private:
  Answer next(DialogRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (answers_.empty()) return std::unexpected("no dialog answer was scripted");
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  static std::expected<std::optional<std::filesystem::path>, std::string> as_path(Answer a) {
    if (!a) return std::unexpected(a.error());
    if (!*a) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>(std::filesystem::path(**a));
  }

  std::mutex mutex_;
  std::deque<Answer> answers_;           // guarded by mutex_
  std::vector<DialogRequest> requests_;  // guarded by mutex_
};

// ---- the shell ----

std::expected<AppHandle, std::string> HeadlessShell::build(AppBuilder builder, AppConfig config,
                                                           std::vector<std::string> args) {
  AppPaths paths = resolve_app_paths(options_.paths, config.identifier, *log());
  auto app = std::make_shared<HeadlessApp>(std::move(builder), std::move(config), std::move(args), options_,
                                           std::move(paths));
  app->start_single_instance(*log());
  return AppHandle(app);
}

HeadlessApp::HeadlessApp(AppBuilder builder, AppConfig config, std::vector<std::string> args,
                         HeadlessOptions options, AppPaths paths)
    : ShellApp(std::move(builder), std::move(config), std::move(args), std::move(paths), options.runtime,
               options.exe),
      options_(std::move(options)),
      dialogs_(std::make_unique<ScriptedDialogs>()),
      tray_host_(options_.tray_host) {}

void HeadlessApp::use_activation_token(std::string token) {
  log()->info("activation token handed over: {}", token);
}

HeadlessApp::~HeadlessApp() {
  end_base();
}

void HeadlessApp::create_windows() {
  const auto* ws = window_state_plugin();
  recorded_states_ = load_recorded_states(ws, paths_, *log());
  std::weak_ptr<HeadlessApp> weak = std::static_pointer_cast<HeadlessApp>(shared_from_this());
  for (const auto& wc : config_.windows) {
    auto placement = initial_placement(wc, ws, recorded_states_);
    auto win = std::make_shared<Win>(weak, wc.label, placement, !wc.created_when_shown);
    if (wc.created_when_shown) {
      log()->info("window {}: made when first shown", wc.label);
    } else {
      log()->info("window {}: created {}", wc.label, placement.visible ? "visible" : "hidden");
    }
    std::lock_guard lock(mutex_);
    windows_[wc.label] = std::move(win);
  }
}

void HeadlessApp::save_window_states() {
  const auto* ws = window_state_plugin();
  if (ws == nullptr || paths_.config_dir.empty()) return;
  WindowStates states = recorded_states_;
  std::vector<std::shared_ptr<Win>> wins;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, w] : windows_) wins.push_back(w);
  }
  for (const auto& w : wins) {
    if (is_window_state_excluded(*ws, w->label())) continue;
    auto snap = w->snapshot();
    if (!snap.exists) continue;
    WindowState s;
    s.width = static_cast<std::uint32_t>(snap.placement.width);
    s.height = static_cast<std::uint32_t>(snap.placement.height);
    s.x = snap.placement.x.value_or(0);
    s.y = snap.placement.y.value_or(0);
    s.prev_x = s.x;
    s.prev_y = s.y;
    s.maximized = snap.placement.maximized;
    s.visible = snap.visible;
    s.decorated = snap.placement.decorated;
    s.fullscreen = snap.placement.fullscreen;
    states[w->label()] = s;
  }
  store_recorded_states(*ws, paths_, states, *log());
}

std::expected<int, std::string> HeadlessApp::run(RunEventHandler on_run_event) {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  // A second start handed its arguments to the running program: it ends before any window exists.
  if (secondary_) {
    runtime_->shutdown();
    return 0;
  }
  // Never a silent second copy: the running one exists but could not be told.
  if (unreachable_) {
    runtime_->shutdown();
    return std::unexpected(*unreachable_);
  }
  on_run_event_ = std::move(on_run_event);
  auto self = handle();
  if (options_.exit_on_signals) start_signal_watch();
  create_windows();
  if (builder_.setup) {
    if (auto r = builder_.setup(self); !r) {
      finish_loop(101);
      return std::unexpected("Failed to setup app: " + r.error());
    }
  }
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  RunEvent ready{RunEvent::Kind::ready};
  if (on_run_event_) on_run_event_(self, ready);

  int code = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
      if (exit_code_) {
        code = *exit_code_;
        break;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
  RunEvent exit{RunEvent::Kind::exit};
  if (on_run_event_) on_run_event_(self, exit);
  save_window_states();
  finish_loop(code);
  if (code == kRestartExitCode && options_.reexec_on_restart) reexec_self(args_, *log());
  return code;
}

namespace {
// A library may start a thread before main blocks the exit signals (WebKit's allocator does, once it
// is linked in); such a thread takes the signal, and this handler passes it on to the watch.
std::atomic<int> g_exit_signal_note{-1};

void note_exit_signal(int) {
  int fd = g_exit_signal_note.load();
  std::uint64_t one = 1;
  if (fd >= 0) [[maybe_unused]]
    auto n = ::write(fd, &one, sizeof one);
}
}  // namespace

void HeadlessApp::start_signal_watch() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Non-blocking: a signal seen by poll may still be taken by a thread that has it unblocked before
  // the read, which would then wait for ever.
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  signal_wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || signal_wake_fd_ < 0) {
    log()->warn("exit signals are not watched: {}", std::strerror(errno));
    return;
  }
  int note = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (note >= 0) {
    int expected = -1;
    if (g_exit_signal_note.compare_exchange_strong(expected, note)) {
      struct sigaction action {};
      action.sa_handler = note_exit_signal;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGINT, &action, nullptr);
      ::sigaction(SIGTERM, &action, nullptr);
    } else {
      ::close(note);
      note = expected;
    }
  }
  std::weak_ptr<HeadlessApp> weak = std::static_pointer_cast<HeadlessApp>(shared_from_this());
  signal_thread_ = std::thread([this, weak, note] {
    for (;;) {
      pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {signal_wake_fd_, POLLIN, 0}, {note, POLLIN, 0}};
      if (::poll(fds, note >= 0 ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (fds[2].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(note, &count, sizeof count);
        if (auto app = weak.lock()) app->request_exit(0);
        continue;
      }
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (auto app = weak.lock()) app->request_exit(0);
    }
  });
}

void HeadlessApp::stop_signal_watch() {
  if (signal_thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(signal_wake_fd_, &one, sizeof one);
    signal_thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (signal_wake_fd_ >= 0) ::close(signal_wake_fd_);
  signal_fd_ = signal_wake_fd_ = -1;
}

void HeadlessApp::finish_loop(int code) {
  log()->info("event loop ended with code {}", code);
  stop_signal_watch();
  // The listener goes first so no second start is taken for a program that is ending.
  instance_ = {};
  // Suspended tasks are destroyed here, and with them their copies of the application handle.
  end_runtime(*runtime_);
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<HeadlessTray>> trays = take_trays();
  std::map<std::string, ShortcutHandler, std::less<>> shortcuts;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    shortcuts.swap(shortcuts_);
    if (!exit_code_) exit_code_ = code;
  }
  replace_with_idle_runtime(runtime_);
  release_program(builder_, on_run_event_, *registry_);
}

void HeadlessApp::post_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;  // the loop has ended
    queue_.push_back(std::move(work));
  }
  cv_.notify_all();
}

bool HeadlessApp::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return main_thread_ == std::this_thread::get_id();
}

WindowHandle HeadlessApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::vector<WindowHandle> HeadlessApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowHandle> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

void HeadlessApp::record_event(std::string target, std::string_view event, const core::JsonValue& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::move(target), std::string(event), payload});
}

void HeadlessApp::record_channel(std::string window, std::uint32_t id, const core::JsonValue& message) {
  std::lock_guard lock(mutex_);
  channel_messages_.push_back({std::move(window), id, message});
}

std::expected<void, std::string> HeadlessApp::emit(std::string_view event, const core::JsonValue& payload) {
  record_event("*", event, payload);
  return {};
}

std::shared_ptr<Channel> HeadlessApp::channel(const WindowHandle& window, std::uint32_t id) {
  std::weak_ptr<HeadlessApp> weak = std::static_pointer_cast<HeadlessApp>(shared_from_this());
  return std::make_shared<HeadlessChannel>(weak, window ? window->label() : std::string(), id);
}

std::expected<std::shared_ptr<Tray>, std::string> HeadlessApp::create_tray(TrayConfig config) {
  if (options_.fail_tray) return std::unexpected(*options_.fail_tray);
  auto tray = std::make_shared<HeadlessTray>(std::move(config));
  add_tray(tray);
  return std::shared_ptr<Tray>(tray);
}

Dialogs& HeadlessApp::dialogs() {
  return *dialogs_;
}

std::expected<void, std::string> HeadlessApp::notify(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  notifications_.emplace_back(std::move(title), std::move(body));
  return {};
}

std::expected<void, std::string> HeadlessApp::open_url(std::string url) {
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(std::move(url));
  return {};
}

std::expected<void, std::string> HeadlessApp::register_shortcut(std::string accelerator,
                                                                ShortcutHandler handler) {
  if (options_.fail_shortcut) return std::unexpected(*options_.fail_shortcut);
  std::lock_guard lock(mutex_);
  if (shortcuts_.contains(accelerator))
    return std::unexpected("shortcut " + accelerator + " is already registered");
  shortcuts_.emplace(std::move(accelerator), std::move(handler));
  return {};
}

void HeadlessApp::request_exit(std::int32_t code) {
  std::weak_ptr<HeadlessApp> weak = std::static_pointer_cast<HeadlessApp>(shared_from_this());
  post_main([weak, code] {
    if (auto app = weak.lock()) app->handle_exit_request(code);
  });
}

void HeadlessApp::request_restart() {
  request_exit(kRestartExitCode);
}

void HeadlessApp::handle_exit_request(std::optional<std::int32_t> code) {
  bool prevented = offer_exit_request(handle(), on_run_event_, code, *log());
  {
    std::lock_guard lock(mutex_);
    exit_requests_.emplace_back(code, prevented);
    if (!prevented && !exit_code_) exit_code_ = code.value_or(0);
  }
  cv_.notify_all();
}

// ---- inspection ----

std::shared_ptr<HeadlessApp::Win> HeadlessApp::find_win(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

WindowSnapshot HeadlessApp::window(std::string_view label) {
  auto w = find_win(label);
  return w ? w->snapshot() : WindowSnapshot{};
}

std::optional<MenuModel> HeadlessApp::tray_menu(std::string_view id) {
  auto t = find_tray(id);
  if (!t) return std::nullopt;
  return t->menu();
}

std::vector<MenuModel> HeadlessApp::tray_menu_updates(std::string_view id) {
  auto t = find_tray(id);
  if (!t) return {};
  return t->updates();
}

std::vector<EmittedEvent> HeadlessApp::events() {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<ChannelMessage> HeadlessApp::channel_messages() {
  std::lock_guard lock(mutex_);
  return channel_messages_;
}
std::vector<std::pair<std::string, std::string>> HeadlessApp::notifications() {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::vector<std::string> HeadlessApp::opened_urls() {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}
std::vector<DialogRequest> HeadlessApp::dialog_requests() {
  return dialogs_->requests();
}
std::vector<std::string> HeadlessApp::shortcuts() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [accel, h] : shortcuts_) out.push_back(accel);
  return out;
}
std::vector<std::string> HeadlessApp::installed_plugins() const {
  std::vector<std::string> out;
  for (const auto& p : builder_.plugins) out.emplace_back(plugin_name(p));
  return out;
}
std::vector<std::pair<std::optional<std::int32_t>, bool>> HeadlessApp::exit_requests() {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}
bool HeadlessApp::is_ready() {
  std::lock_guard lock(mutex_);
  return ready_;
}

bool HeadlessApp::sync(std::chrono::milliseconds timeout) {
  if (on_main_thread()) return true;
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  post_main([done, flag] {
    std::lock_guard lock(done->first);
    *flag = true;
    done->second.notify_all();
  });
  std::unique_lock lock(done->first);
  return done->second.wait_for(lock, timeout, [&] { return *flag; });
}

// ---- the user ----

void HeadlessApp::act_close_window(std::string label) {
  post_main([this, label = std::move(label)] {
    auto w = find_win(label);
    if (!w) return;
    bool prevented = false;
    WindowEvent event{WindowEventKind::close_requested, [&prevented] { prevented = true; }, handle()};
    if (builder_.on_window_event) builder_.on_window_event(*w, event);
    if (prevented) return;
    w->destroy();
    bool none_left = false;
    {
      std::lock_guard lock(mutex_);
      windows_.erase(label);
      none_left = windows_.empty();
    }
    WindowEvent destroyed{WindowEventKind::destroyed, {}};
    if (builder_.on_window_event) builder_.on_window_event(*w, destroyed);
    // As a windowed program does, the last window's end asks the program to end (with no code).
    if (none_left) handle_exit_request(std::nullopt);
  });
}

void HeadlessApp::act_quit_key(std::string label) {
  post_main([this, label = std::move(label)] {
    auto w = find_win(label);
    if (!w) return;
    if (builder_.on_window_event)
      builder_.on_window_event(*w, WindowEvent{WindowEventKind::quit_requested, {}, handle()});
  });
}

void HeadlessApp::act_minimize_window(std::string label) {
  post_main([this, label = std::move(label)] {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second->minimize();
  });
}

void HeadlessApp::act_press_shortcut(std::string accelerator) {
  act_shortcut(std::move(accelerator), ShortcutState::pressed);
}

void HeadlessApp::act_release_shortcut(std::string accelerator) {
  act_shortcut(std::move(accelerator), ShortcutState::released);
}

void HeadlessApp::act_shortcut(std::string accelerator, ShortcutState state) {
  post_main([this, accelerator = std::move(accelerator), state] {
    ShortcutHandler h;
    {
      std::lock_guard lock(mutex_);
      auto it = shortcuts_.find(accelerator);
      if (it == shortcuts_.end()) return;
      h = it->second;
    }
    if (h) h(handle(), accelerator, ShortcutEvent{state});
  });
}

void HeadlessApp::act_tray_icon(std::string tray_id, TrayIconEvent event) {
  post_main([this, tray_id = std::move(tray_id), event] {
    auto t = find_tray(tray_id);
    if (!t) return;
    const auto& cfg = t->config();
    if (cfg.on_icon_event) cfg.on_icon_event(handle(), event);
  });
}

void HeadlessApp::act_tray_menu(std::string tray_id, std::string item_id) {
  post_main([this, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
    auto t = find_tray(tray_id);
    if (!t) return;
    const auto& cfg = t->config();
    if (cfg.on_menu_event) cfg.on_menu_event(handle(), item_id);
  });
}

std::shared_ptr<RecordedReply> HeadlessApp::act_invoke(std::string window, std::string command,
                                                       InvokeBody body, bool own_page) {
  auto reply = std::make_shared<RecordedReply>();
  post_main([this, reply, window = std::move(window), command = std::move(command), body = std::move(body),
             own_page]() mutable {
    // The shell's own plug-ins answer their commands; the headless shell serves none of them.
    if (command.starts_with("plugin:")) {
      reply->reject_text("Command " + command + " not found");
      return;
    }
    if (!own_page) {
      reply->reject_text("Command " + command + " not allowed by ACL");
      return;
    }
    std::string name = command;
    Invoke call{std::move(command), std::move(body), get_window(window), reply};
    bool routed = builder_.command_handler && builder_.command_handler(handle(), std::move(call));
    if (!routed) reply->reject_text("Command " + name + " not found");
  });
  return reply;
}

void HeadlessApp::script_dialog(std::expected<std::optional<std::string>, std::string> answer) {
  dialogs_->script(std::move(answer));
}

}  // namespace quorval::shell::headless
