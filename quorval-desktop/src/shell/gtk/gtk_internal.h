#pragma once

// The GTK shell's classes, shared by its files only.
//
// Ownership and threads: GtkApp owns the windows (GtkWin), trays and the web context. Every GTK and
// WebKit object is touched on the main thread only. `mutex_` guards the work queue and the tables
// other threads read (windows by label, trays, shortcuts, stores); a window's own fields are
// main-thread only, except `label_` (fixed) and `destroyed_` (atomic).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

#include "config/app_context.h"
#include "core/credential_store.h"
#include "shell/app_base.h"
#include "shell/app_support.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/page_guard.h"
#include "shell/gtk/page_stream.h"
#include "shell/page_bridge.h"
#include "shell/page_credentials.h"
#include "shell/page_http.h"
#include "shell/page_socket.h"
#include "shell/page_updater.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"

namespace quorval::shell::gtk {

class GtkApp;

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkApp& app, WindowConfig config, WindowPlacement placement);
  ~GtkWin() override;

  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  std::expected<bool, std::string> is_focused() override;
  std::expected<void, std::string> emit(std::string_view event, const core::JsonValue& payload) override;

  // ---- main thread ----
  // `related`, when given, is a view whose web process this window's page shares.
  void create(WebKitWebContext* context, WebKitWebView* related, const std::string& page_url);
  // Whether its widgets and page exist (a window made when first shown has none before).
  bool made() const { return window_ != nullptr; }
  void destroy_widgets();
  bool destroyed() const { return destroyed_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const WindowConfig& config() const { return config_; }
  std::uint64_t generation() const { return generation_; }
  bool minimized() const { return minimized_; }
  bool maximized() const { return maximized_; }
  bool fullscreen() const { return fullscreen_; }
  bool loaded() const { return loaded_; }
  // The page's address, or empty.
  std::string page_url() const;
  // Delivers `message` (page_bridge's) to the page when it is one of the program's own, of document
  // `generation` (0: any): on the page's message stream once it is open, else by a script.
  void deliver(const std::string& message, std::uint64_t generation = 0);
  // Answers the runtime's request for its message stream: true when `request` is this window's.
  bool open_stream(WebKitURISchemeRequest* request, std::string_view token);
  // The runtime's count of the stream's bytes it consumed.
  void acknowledge_stream(std::uint64_t consumed);
  // Holds a page call while the page's stream has messages waiting for it (true: held, or refused
  // when too many are held), so a page that stopped reading is given no more work meanwhile.
  bool hold_call(std::string_view message);
  WindowDelivery delivery() const {
    return {.stream_open = stream_ && stream_generation_ == generation_, .by_script = by_script_};
  }
  void start_dragging();
  void toggle_maximize();
  void minimize();
  void set_fullscreen(bool on);
  void request_close();
  WindowState state() const;

  // Signal handlers.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self);
  static gboolean on_reload_home(gpointer self);

 private:
  // `apply` answers whether it changed the window (only a change is logged). With `make`, a window
  // made when first shown is made first; without, a window not made yet is left as it is.
  template <class F>
  std::expected<void, std::string> on_main(const char* what, F&& apply, bool make = false);
  void fire(WindowEventKind kind);
  // After the last crash the view allows: the sentence in place of the page, which is never reloaded.
  void show_page_stopped();
  // The page stopped reading its stream: what it may not have consumed goes by script, in order,
  // and the calls held for it are refused.
  void give_up_stream(const char* why);
  void deliver_by_script(const std::string& message, std::optional<std::uint64_t> stream_index = {});

 public:
  // The sentence shown in place of the page, or empty.
  std::string notice() const;

 private:
  GtkApp& app_;
  const std::string label_;
  const WindowConfig config_;
  const WindowPlacement placement_;
  std::atomic<bool> destroyed_{false};

  // Main thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::uint64_t generation_ = 0;
  // The page's message stream, for document stream_generation_ only; the address carries the
  // window's token, which only the runtime injected into its own pages knows.
  std::unique_ptr<PageStream> stream_;
  std::uint64_t stream_generation_ = 0;
  std::string stream_token_;
  std::deque<std::string> waiting_calls_;  // the page's calls that came while its stream was backlogged
  std::size_t waiting_bytes_ = 0;          // of waiting_calls_
  std::size_t by_script_ = 0;
  std::string home_url_;  // the window's own page: what a crashed view loads again
  CrashHistory crashes_;
  guint reload_source_ = 0;              // a pending reload after a crash
  GtkWidget* stopped_notice_ = nullptr;  // in place of the view after the last crash it allows
  bool loaded_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  int width_ = 0, height_ = 0;  // the last size while neither maximized nor full screen
  int x_ = 0, y_ = 0;
  bool have_press_ = false;
  GdkEventButton last_press_{};
};

// The tray icon and its menu (gtk_tray.cpp).
class GtkTray : public Tray {
 public:
  virtual void destroy() = 0;  // main thread
};
std::expected<std::shared_ptr<GtkTray>, std::string> make_tray(GtkApp& app, TrayConfig config);

// File, folder and message dialogs (gtk_dialogs.cpp).
class GtkDialogs : public Dialogs {};
std::unique_ptr<GtkDialogs> make_dialogs(GtkApp& app);

// Global shortcuts grabbed on the X11 root window (gtk_shortcut.cpp). Main thread only.
class X11Shortcuts {
 public:
  virtual ~X11Shortcuts() = default;
  virtual std::expected<void, std::string> grab(const std::string& accelerator, ShortcutHandler handler) = 0;
  virtual void release_all() = 0;
};
std::unique_ptr<X11Shortcuts> make_shortcuts(GtkApp& app);

class GtkApp final : public ShellApp<GtkTray> {
 public:
  GtkApp(AppBuilder builder, AppConfig config, std::vector<std::string> args, GtkOptions options,
         AppPaths paths);
  ~GtkApp() override;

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
  void use_activation_token(std::string token) override { activation_token_ = std::move(token); }
  // The token a later start handed over, once: the next window brought forward takes it. Main thread.
  std::string take_activation_token() { return std::exchange(activation_token_, {}); }

  // ---- shell internals ----
  const config::AppContext& context() const { return *config_.context; }
  // Started with the driver's automation flag.
  bool automation() const { return automation_; }
  const CrashPolicy& crash_policy() const { return options_.crash_policy; }
  const AppBuilder& builder() const { return builder_; }
  std::shared_ptr<GtkApp> self() { return std::static_pointer_cast<GtkApp>(shared_from_this()); }
  // Runs `work` on the main thread and waits for it; an error when the loop did not run it in time.
  std::expected<void, std::string> run_on_main(std::function<void()> work, std::chrono::milliseconds timeout);
  // Main thread: a call from the page of `window`.
  void handle_page_message(GtkWin& window, std::string_view message);
  // A call that is not held (see GtkWin::hold_call).
  void dispatch_page_call(GtkWin& window, std::string_view message);
  // Answers the call in `message` with `sentence`, without running it.
  void refuse_page_call(GtkWin& window, std::string_view message, std::string_view sentence);
  const PageStreamLimits& page_stream_limits() const { return options_.page_stream; }
  // Main thread: a window's page finished loading.
  void page_loaded(GtkWin& window);
  // Main thread: the shell's own "plugin:" commands (gtk_plugins.cpp).
  void handle_plugin_call(GtkWin& caller, const std::string& command, const core::JsonValue& args,
                          const std::shared_ptr<InvokeReply>& reply);
  // Main thread: an event to every page, from `source` (a window label) or from the program.
  void broadcast(std::string_view event, const std::string& payload_json,
                 std::optional<std::string_view> source);
  void window_closed(GtkWin& window);
  // Main thread: makes a window that is made when first shown; its page shares the web process of
  // the first window that has one.
  void make_window(GtkWin& window);
  // Main thread: the windows in creation order.
  std::vector<std::shared_ptr<GtkWin>> ordered_windows();
  std::shared_ptr<GtkWin> find_window(std::string_view label);
  std::shared_ptr<core::CredentialStore> credentials();
  // The page's credential commands over credentials(), made at their first use.
  std::shared_ptr<PageCredentials> page_credentials();
  // The pages' HTTP client and updater, made at their first use.
  std::expected<std::shared_ptr<PageHttp>, std::string> page_http();
  std::expected<std::shared_ptr<PageUpdater>, std::string> page_updater();
  std::expected<std::shared_ptr<PageSockets>, std::string> page_sockets();
  // Main thread: the document of `window` is gone; the sockets it opened end with it.
  void page_document_gone(const std::string& window);
  // False once the loop has ended (posted work is dropped).
  bool loop_alive() const {
    std::lock_guard lock(mutex_);
    return !ended_;
  }

 private:
  std::string activation_token_;  // main thread
  friend class GtkShell;
  static constexpr int kDrainBatch = 32;
  // The longest the set-up waits for the first page before it runs anyway.
  static constexpr std::chrono::milliseconds kSetupPageDeadline{10000};
  static gboolean drain_queue(gpointer self);
  void watch_tray_host();
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_exit_signal(gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  void create_windows();
  // Main thread: the set-up step, then the ready event and the page calls held while it was pending.
  void run_setup();
  static gboolean on_setup_due(gpointer self);
  static gboolean on_setup_deadline(gpointer self);
  void handle_exit_request(std::optional<std::int32_t> code);
  void save_window_states();
  void finish_loop(int code);

  // Fixed after construction.
  const GtkOptions options_;
  const bool automation_;
  std::unique_ptr<GtkDialogs> dialogs_;

  // Main thread only.
  WebKitWebContext* web_context_ = nullptr;
  RunEventHandler on_run_event_;
  std::vector<guint> signal_sources_;
  std::unique_ptr<X11Shortcuts> shortcuts_impl_;
  guint tray_host_watch_ = 0;
  guint setup_source_ = 0;                  // the pending set-up's idle or deadline source
  bool setup_pending_ = false;              // the set-up waits for the first page
  std::optional<std::string> setup_error_;  // why the set-up failed; the loop ends with it
  std::deque<Invoke> held_calls_;           // page commands that came before the set-up ran
  std::atomic<bool> tray_host_{false};      // a StatusNotifier watcher owns its name on the session bus

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;       // guarded by mutex_
  bool drain_scheduled_ = false;                  // guarded by mutex_
  bool loop_running_ = false;                     // guarded by mutex_
  bool ended_ = false;                            // guarded by mutex_: posted work is dropped from now on
  std::thread::id main_thread_;                   // guarded by mutex_
  std::optional<int> exit_code_;                  // guarded by mutex_
  std::vector<std::shared_ptr<GtkWin>> windows_;  // guarded by mutex_
  std::shared_ptr<core::CredentialStore> credentials_;  // guarded by mutex_
  std::shared_ptr<PageCredentials> page_credentials_;   // guarded by mutex_
  bool notify_ready_ = false;                           // guarded by mutex_
  std::shared_ptr<PageHttp> page_http_;                 // guarded by mutex_
  std::shared_ptr<PageUpdater> page_updater_;           // guarded by mutex_
  std::shared_ptr<PageSockets> page_sockets_;           // guarded by mutex_
  LatestEvents latest_events_;                          // thread-safe
};

}  // namespace quorval::shell::gtk
