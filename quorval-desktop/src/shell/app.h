#pragma once

// The web-view application shell as the program's start-up and commands use it.
//
// `AppBuilder` gathers what `run` decides before the application exists (plug-ins in order with
// their settings, state objects, handlers); a `Shell` adapter (GTK + WebKitGTK, or the headless one
// for tests) builds an `App` from it and the configuration, and `App::run` drives the event loop.
//
// Threads: the thread that calls `App::run` is the main thread. Handlers (run events, window events,
// the set-up step, the command handler, the single-instance callback, shortcut, tray and menu
// handlers) are called on it. Every other member of `App`, `Window` and `Tray` may be called from
// any thread: an adapter whose toolkit is single-threaded hands the work to the main thread
// (`post_main`) and, where a result is needed, waits for it there. Replies to command calls and
// channel messages may be sent from any thread.
//
// Lifetime: `AppHandle` is a shared handle; tasks keep copies. When the event loop ends, `run` stops
// the asynchronous runtime (destroying suspended tasks and with them their copies of the handle)
// before it returns, so no task outlives the loop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/common.h>

#include "core/json_value.h"
#include "core/runtime.h"
#include "shell/autostart.h"

namespace quorval::config {
struct AppContext;
}

namespace quorval::shell {

class App;
class Window;
class Tray;
using AppHandle = std::shared_ptr<App>;
using WindowHandle = std::shared_ptr<Window>;

// The exit code of a restart request; such a request cannot be prevented.
inline constexpr std::int32_t kRestartExitCode = 2147483647;

// ---- configuration ----

struct WindowConfig {
  std::string label;
  std::string url;  // page of the embedded assets
  std::string title;
  double width = 800;
  double height = 600;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool resizable = true;
  // Flags a desktop shell honours; the headless shell keeps only the ones above.
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool focus = true;  // takes the focus when it first appears
  bool center = false;
  bool maximized = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool transparent = false;
  bool shadow = true;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  std::optional<bool> dark_theme;  // none follows the system
  // Made the first time it is shown (show, unminimize or set_focus) rather than when the loop becomes
  // ready; until then it is listed and answers as a hidden window, and its page is not loaded.
  bool created_when_shown = false;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;  // names the per-user folders, the single-instance socket and autostart entry
  std::string version;
  std::vector<WindowConfig> windows;  // created in this order when the loop becomes ready
  // Events whose last broadcast payload the shell keeps and gives to a page that subscribes later
  // (state events, not requests: a page made late shows the state the others see).
  std::vector<std::string> replayed_events;
  // The embedded configuration (assets, content-security policy, permission authority) a desktop
  // shell serves its pages with; the headless shell needs none of it.
  std::shared_ptr<const config::AppContext> context;
};

// ---- plug-ins and their settings ----

struct LoggingPlugin {
  spdlog::level::level_enum max_level = spdlog::level::info;
};
// Links the page did not handle are opened with the system's handler (see `is_external_link`).
struct OpenerPlugin {
  bool open_links = true;
};
struct StorePlugin {};
struct HttpPlugin {};
struct NotificationPlugin {};
struct SingleInstancePlugin {
  // Called on the main thread of the running program with the second start's arguments (without
  // the program name) and its working directory.
  std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_instance;
};
struct UpdaterPlugin {};
struct ProcessPlugin {};
struct WindowStatePlugin {
  enum Flag : std::uint32_t {
    size = 1,
    position = 2,
    maximized = 4,
    visible = 8,
    decorations = 16,
    fullscreen = 32,
    all = 63
  };
  std::uint32_t flags = all;
  std::vector<std::string> denylist;  // labels whose state is neither restored nor saved
  std::string file_name = ".window-state.json";
};
struct GlobalShortcutPlugin {};
struct DialogPlugin {};
struct AutostartPlugin {
  std::vector<std::string> args;  // passed to the program when it is started at login
};

using Plugin = std::variant<LoggingPlugin, OpenerPlugin, StorePlugin, HttpPlugin, NotificationPlugin,
                            SingleInstancePlugin, UpdaterPlugin, ProcessPlugin, WindowStatePlugin,
                            GlobalShortcutPlugin, DialogPlugin, AutostartPlugin>;

// The plug-in's name as the shell's own commands carry it ("plugin:<name>|<command>").
std::string_view plugin_name(const Plugin& plugin);

// ---- state registry ----

// State objects, each registered once and looked up by its C++ type. A state type names itself for
// the registry with `static constexpr std::string_view type_name`.
class StateRegistry {
 public:
  // False when an object of this type is registered already (the new one is dropped).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), Entry{std::string(T::type_name), std::move(state)})
        .second;
  }
  // The registered object, or null when none of this type is.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }
  // Type names in the order of the type index (for diagnostics).
  std::vector<std::string> type_names() const;
  void clear();

 private:
  struct Entry {
    std::string type_name;
    std::shared_ptr<void> object;
  };
  mutable std::mutex mutex_;
  std::map<std::type_index, Entry> states_;  // guarded by mutex_
};

// ---- windows ----

// quit_requested: the user pressed the program's quit key (Ctrl+Q) in the window.
enum class WindowEventKind { close_requested, focused, unfocused, moved, resized, destroyed, quit_requested };

struct WindowEvent {
  WindowEventKind kind;
  // Set for close_requested: called (on the main thread, during the handler) to keep the window.
  std::function<void()> prevent_close;
  // The application the window belongs to; set for close_requested and quit_requested.
  std::shared_ptr<App> app;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  // Whether the window has the input focus; an error where the platform cannot tell.
  virtual std::expected<bool, std::string> is_focused() {
    return std::unexpected(std::string("focus unknown"));
  }
  // An event to this window's page only.
  virtual std::expected<void, std::string> emit(std::string_view event, const core::JsonValue& payload) = 0;
};

// ---- command calls ----

// A channel the page opened and passed as an argument ("__CHANNEL__:<id>"); messages go to it in order.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  virtual std::expected<void, std::string> send(const core::JsonValue& message) = 0;
};

struct RawBody {
  std::string bytes;
};
using InvokeBody = std::variant<core::JsonValue, RawBody>;

// Answers one call exactly once; later answers are ignored. Thread-safe.
class InvokeReply {
 public:
  virtual ~InvokeReply() = default;
  // `json` is compact JSON text: the result, or for reject() the error value (a JSON string).
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
  void reject_text(std::string_view sentence);  // a sentence as a JSON string
};

struct Invoke {
  std::string command;
  InvokeBody body;
  WindowHandle window;
  std::shared_ptr<InvokeReply> reply;
};

// Returns true when it handled (or started handling) the call; false leaves the "not found" answer to
// the shell.
using CommandHandler = std::function<bool(const AppHandle&, Invoke)>;

// ---- tray ----

struct MenuEntry {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
};
using MenuModel = std::vector<MenuEntry>;

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::string icon_png;  // PNG bytes; empty: the default window icon
  MenuModel menu;
  bool menu_on_left_click = false;
  std::function<void(const AppHandle&, const std::string& item_id)> on_menu_event;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual std::expected<void, std::string> set_menu(MenuModel menu) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string tooltip) = 0;
};

// ---- dialogs, store, autostart, shortcuts ----

enum class MessageLevel { info, warning, error };
struct MessageDialog {
  std::string title;
  std::string text;
  MessageLevel level = MessageLevel::info;
  std::string ok_label;      // the confirming button
  std::string cancel_label;  // empty: a single button
};
// What the user answered: the label of the button chosen, or none when the box was closed.
using MessageAnswer = std::optional<std::string>;

// A file-type choice of a file dialog: its name and its patterns (extensions without the dot, or "*").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// Dialogs block the calling thread until the user answers; never call them on the main thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen folder, none when the user cancelled, or an error when no dialog could be shown.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(std::string title) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      std::string title, std::string default_name) = 0;
  // The save dialog offering `filters`; an adapter that cannot show filters shows the plain one.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file_filtered(
      std::string title, std::string default_name, std::vector<FileFilter> filters) {
    (void)filters;
    return save_file(std::move(title), std::move(default_name));
  }
  virtual std::expected<MessageAnswer, std::string> message(MessageDialog dialog) = 0;
};

// A JSON key-value store backed by one file in the application's data folder. Thread-safe.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<core::JsonValue> get(std::string_view key) = 0;
  virtual void set(std::string key, core::JsonValue value) = 0;
  virtual bool remove(std::string_view key) = 0;
  virtual std::expected<void, std::string> save() = 0;
};

enum class ShortcutState { pressed, released };
struct ShortcutEvent {
  ShortcutState state;
};
using ShortcutHandler =
    std::function<void(const AppHandle&, const std::string& accelerator, const ShortcutEvent&)>;

// ---- the event loop ----

// An exit request as the run-event callback sees it. `prevent` keeps the program running; it has no
// effect on a restart request (code kRestartExitCode).
class ExitRequest {
 public:
  explicit ExitRequest(std::optional<std::int32_t> code) : code_(code) {}
  std::optional<std::int32_t> code() const { return code_; }
  bool is_restart() const { return code_ == kRestartExitCode; }
  void prevent() {
    if (!is_restart()) prevented_ = true;
  }
  bool prevented() const { return prevented_; }

 private:
  std::optional<std::int32_t> code_;
  bool prevented_ = false;
};

struct RunEvent {
  enum class Kind { ready, exit_requested, exit } kind;
  ExitRequest* exit_request = nullptr;  // set for exit_requested
};

using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using SetupHandler = std::function<std::expected<void, std::string>(const AppHandle&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

struct AppPaths {
  std::filesystem::path data_dir;     // $XDG_DATA_HOME/<identifier>
  std::filesystem::path config_dir;   // $XDG_CONFIG_HOME/<identifier>: the window-state file
  std::filesystem::path runtime_dir;  // $XDG_RUNTIME_DIR: the single-instance socket
  std::filesystem::path cache_dir;    // $XDG_CACHE_HOME/<identifier>: the web view's cache
  std::string session_bus;            // the session bus's address: the single-instance name; empty: none
};

// Folders from the environment, as XDG says, for `identifier`; an error when HOME is not set either.
std::expected<AppPaths, std::string> paths_from_environment(std::string_view identifier);

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  // Runs the loop on this thread until an exit request passes; the exit code, or the fatal error
  // that stopped the program (a window that could not be created, a failed set-up step).
  virtual std::expected<int, std::string> run(RunEventHandler on_run_event) = 0;

  virtual void post_main(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;

  virtual const AppConfig& config() const = 0;
  virtual const AppPaths& paths() const = 0;
  // The arguments of this process, without the program name.
  virtual const std::vector<std::string>& args() const = 0;
  virtual core::Runtime& runtime() = 0;

  // State objects.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states().manage(std::move(state));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states().template get<T>();
  }
  virtual StateRegistry& states() = 0;
  virtual const StateRegistry& states() const = 0;

  // Windows by label; null when there is none.
  virtual WindowHandle get_window(std::string_view label) = 0;
  virtual std::vector<WindowHandle> windows() = 0;

  // An event to every page.
  virtual std::expected<void, std::string> emit(std::string_view event, const core::JsonValue& payload) = 0;
  // The channel `id` of `window`'s page, as a command argument names it.
  virtual std::shared_ptr<Channel> channel(const WindowHandle& window, std::uint32_t id) = 0;

  virtual std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayConfig config) = 0;
  virtual std::shared_ptr<Tray> tray_by_id(std::string_view id) = 0;
  // Whether something on the desktop shows tray icons now (on Linux: a StatusNotifier watcher on the
  // session bus). Without one a hidden window could not be brought back.
  virtual bool tray_host_present() { return true; }
  // A launcher's activation token, handed over by a later start: the next window brought forward
  // uses it, so the desktop lets that window take the focus. Main thread.
  virtual void use_activation_token(std::string token) { (void)token; }

  virtual Dialogs& dialogs() = 0;
  virtual std::expected<void, std::string> notify(std::string title, std::string body) = 0;
  virtual std::shared_ptr<KeyValueStore> store(std::string file_name) = 0;
  virtual Autostart& autostart() = 0;
  virtual std::expected<void, std::string> open_url(std::string url) = 0;

  virtual std::expected<void, std::string> register_shortcut(std::string accelerator,
                                                             ShortcutHandler handler) = 0;

  // Asks the loop to end with `code`; the request passes the run-event callback, which may prevent it.
  virtual void request_exit(std::int32_t code) = 0;
  // Ends the loop and starts the program again with the same arguments; cannot be prevented.
  virtual void request_restart() = 0;

  AppHandle handle() { return shared_from_this(); }
};

// What `run` decides before the application exists.
struct AppBuilder {
  std::vector<Plugin> plugins;                                                  // in installation order
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();  // handed to the App
  WindowEventHandler on_window_event;
  SetupHandler setup;
  // When set, a shell with pages runs `setup` once the first window's first page has loaded (or
  // after a deadline, if it never does), so the page is not kept waiting for the set-up's work; the
  // commands the page calls meanwhile are held and routed, in order, once the set-up has run.
  bool setup_after_first_page = false;
  CommandHandler command_handler;

  AppBuilder& plugin(Plugin p);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state);
  AppBuilder& on_window_event_handler(WindowEventHandler h);
  AppBuilder& setup_handler(SetupHandler h);
  AppBuilder& invoke_handler(CommandHandler h);
};

// Registering a second object of a type is a programming error: start-up stops.
[[noreturn]] void duplicate_state(std::string_view type_name);

template <class T>
AppBuilder& AppBuilder::manage(std::shared_ptr<T> state) {
  if (!registry->manage(std::move(state))) duplicate_state(T::type_name);
  return *this;
}

// A shell adapter: builds the application from the builder and the configuration. The process's
// arguments are given without the program name. An error names what failed.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::expected<AppHandle, std::string> build(AppBuilder builder, AppConfig config,
                                                      std::vector<std::string> args) = 0;
};

// Whether a link the page did not handle is opened outside the web view: a left click without Alt
// or Meta, on a "_blank" target or with Ctrl or Shift held, to an http, https, mailto or tel address.
struct LinkClick {
  std::string href;
  std::string target;
  int button = 0;  // 0 is the left button
  bool alt = false, meta = false, ctrl = false, shift = false;
  bool default_prevented = false;
};
bool is_external_link(const LinkClick& click);

// Channel references in command arguments: "__CHANNEL__:" followed by the decimal id.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
std::optional<std::uint32_t> parse_channel_reference(std::string_view text);

}  // namespace quorval::shell
