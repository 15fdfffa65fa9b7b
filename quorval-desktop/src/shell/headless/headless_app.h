#pragma once

// The headless shell: the whole `App` in process, without a display. The thread that calls run() is
// the main thread; its loop runs posted work one item at a time. Windows, the tray, events, channel
// messages, notifications and opened addresses are kept for inspection; dialogs answer from a script;
// single instance is real (a Unix socket); the "user" is the test, through the act_* members, which
// post their work to the main thread like real input would.
//
// Locking: `mutex_` guards the loop's queue and state; each window, the tray and the recorders
// guard their own fields. No lock is held while a handler runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/app_base.h"
#include "shell/app_support.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"

namespace quorval::shell::headless {

struct HeadlessOptions {
  std::optional<AppPaths> paths;  // none: from the environment
  core::Runtime::Options runtime;
  bool reexec_on_restart = false;  // a real process starts itself again after a restart request
  std::filesystem::path exe;       // the program (launch at login); empty: /proc/self/exe
  // SIGINT and SIGTERM request the exit with code 0. The caller blocks both in every thread before
  // any thread is started (block_exit_signals).
  bool exit_on_signals = false;
  // Scripted failures.
  std::optional<std::string> fail_tray;      // create_tray fails with this text
  std::optional<std::string> fail_shortcut;  // register_shortcut fails with this text
  bool tray_host = true;                     // a tray host shows the tray at start
};

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts later).
void block_exit_signals();

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(HeadlessOptions options = {}) : options_(std::move(options)) {}
  std::expected<AppHandle, std::string> build(AppBuilder builder, AppConfig config,
                                              std::vector<std::string> args) override;

 private:
  HeadlessOptions options_;
};

// What a window went through and where it stands.
struct WindowSnapshot {
  bool exists = false;
  bool made = false;  // false for a window made when first shown that has not been shown yet
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  WindowPlacement placement;
  std::vector<std::string> operations;  // "show", "hide", "unminimize", "set_focus", in order
};

struct EmittedEvent {
  std::string target;  // a window label, or "*" for every page
  std::string event;
  core::JsonValue payload;
};

struct ChannelMessage {
  std::string window;
  std::uint32_t channel = 0;
  core::JsonValue message;
};

// The answer of one command call, for the test that made it.
class RecordedReply final : public InvokeReply {
 public:
  void resolve(std::string json) override { finish(true, std::move(json)); }
  void reject(std::string json) override { finish(false, std::move(json)); }

  struct Answer {
    bool ok = false;
    std::string json;
    std::thread::id thread;
    int times = 0;  // how often the call was answered (1 when the answer rule was kept)
  };
  // The answer, or none when there was none within `timeout`.
  std::optional<Answer> wait(std::chrono::milliseconds timeout) const;
  std::optional<Answer> answer() const;

 private:
  void finish(bool ok, std::string json);
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<Answer> answer_;  // guarded by mutex_
};

struct DialogRequest {
  std::string kind;  // "pick_folder", "save_file", "message"
  std::string title;
  std::string text;
  std::vector<FileFilter> filters;  // save_file: the file-type choices offered
};

class HeadlessApp;
class HeadlessTray;

class HeadlessApp final : public ShellApp<HeadlessTray> {
 public:
  HeadlessApp(AppBuilder builder, AppConfig config, std::vector<std::string> args, HeadlessOptions options,
              AppPaths paths);
  ~HeadlessApp() override;

  // ---- App ----
  std::expected<int, std::string> run(RunEventHandler on_run_event) override;
  void post_main(std::function<void()> work) override;
  bool on_main_thread() const override;
  WindowHandle get_window(std::string_view label) override;
  std::vector<WindowHandle> windows() override;
  std::expected<void, std::string> emit(std::string_view event, const core::JsonValue& payload) override;
  std::shared_ptr<Channel> channel(const WindowHandle& window, std::uint32_t id) override;
  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayConfig config) override;
  Dialogs& dialogs() override;
  std::expected<void, std::string> notify(std::string title, std::string body) override;
  std::expected<void, std::string> open_url(std::string url) override;
  std::expected<void, std::string> register_shortcut(std::string accelerator,
                                                     ShortcutHandler handler) override;
  void request_exit(std::int32_t code) override;
  void request_restart() override;
  bool tray_host_present() override { return tray_host_.load(); }
  void use_activation_token(std::string token) override;

  // ---- inspection (any thread) ----
  WindowSnapshot window(std::string_view label);
  std::optional<MenuModel> tray_menu(std::string_view id);
  // Every menu set on the tray after its creation, in order.
  std::vector<MenuModel> tray_menu_updates(std::string_view id);
  std::vector<EmittedEvent> events();
  std::vector<ChannelMessage> channel_messages();
  std::vector<std::pair<std::string, std::string>> notifications();
  std::vector<std::string> opened_urls();
  std::vector<DialogRequest> dialog_requests();
  std::vector<std::string> shortcuts();
  std::vector<std::string> installed_plugins() const;
  // Exit requests seen by the run-event callback, with whether each was prevented.
  std::vector<std::pair<std::optional<std::int32_t>, bool>> exit_requests();
  bool is_ready();  // the windows exist and the set-up step ran
  // Blocks until the loop has run everything posted before this call (false on time-out).
  bool sync(std::chrono::milliseconds timeout);

  // ---- the user (any thread; the work runs on the main thread) ----
  void act_close_window(std::string label);
  // Ctrl+Q in the window.
  void act_quit_key(std::string label);
  // A tray host comes (true) or goes (false).
  void act_set_tray_host(bool present) { tray_host_ = present; }
  void act_minimize_window(std::string label);
  void act_press_shortcut(std::string accelerator);
  void act_release_shortcut(std::string accelerator);
  void act_tray_icon(std::string tray_id, TrayIconEvent event);
  void act_tray_menu(std::string tray_id, std::string item_id);
  // A command call from the page of `window`; `own_page` false: from a page the program does not serve.
  std::shared_ptr<RecordedReply> act_invoke(std::string window, std::string command, InvokeBody body,
                                            bool own_page = true);
  // Answers the next dialogs (in order); an unscripted dialog fails.
  void script_dialog(std::expected<std::optional<std::string>, std::string> answer);

  class Win;
  friend class HeadlessShell;
  class HeadlessChannel;
  class ScriptedDialogs;

 private:
  // The window of that label, or null; takes mutex_.
  std::shared_ptr<Win> find_win(std::string_view label);
  void act_shortcut(std::string accelerator, ShortcutState state);
  void start_signal_watch();
  void stop_signal_watch();
  void create_windows();
  void handle_exit_request(std::optional<std::int32_t> code);
  void finish_loop(int code);
  void save_window_states();
  void record_event(std::string target, std::string_view event, const core::JsonValue& payload);
  void record_channel(std::string window, std::uint32_t id, const core::JsonValue& message);

  // Fixed after construction.
  const HeadlessOptions options_;
  std::unique_ptr<ScriptedDialogs> dialogs_;
  std::atomic<bool> tray_host_;
  int signal_fd_ = -1;
  int signal_wake_fd_ = -1;
  std::thread signal_thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::thread::id main_thread_;              // guarded by mutex_ (set once run() starts)
  bool ready_ = false;                       // guarded by mutex_
  std::optional<int> exit_code_;             // guarded by mutex_: the loop ends once it is set
  RunEventHandler on_run_event_;             // main thread only
  std::map<std::string, std::shared_ptr<Win>, std::less<>> windows_;         // guarded by mutex_
  std::map<std::string, ShortcutHandler, std::less<>> shortcuts_;            // guarded by mutex_
  std::vector<EmittedEvent> events_;                                         // guarded by mutex_
  std::vector<ChannelMessage> channel_messages_;                             // guarded by mutex_
  std::vector<std::pair<std::string, std::string>> notifications_;           // guarded by mutex_
  std::vector<std::string> opened_urls_;                                     // guarded by mutex_
  std::vector<std::pair<std::optional<std::int32_t>, bool>> exit_requests_;  // guarded by mutex_
};

}  // namespace quorval::shell::headless
