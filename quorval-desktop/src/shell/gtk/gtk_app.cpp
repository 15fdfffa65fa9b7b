#include "shell/gtk/gtk_app.h"

#include <glib-unix.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "config/csp.h"
#include "config/icon.h"
#include "config/permissions.h"
#include "config/service_setting.h"
#include "core/json_nlohmann.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/random.h"
#include "core/tls.h"
#include "shell/app_support.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/web_data.h"

namespace quorval::shell::gtk {
namespace {

auto log() {
  return core::logger("quorval_desktop_lib::shell::gtk");
}

constexpr auto kMainWait = std::chrono::seconds(5);
// Where the runtime asks for its message stream; the window's token follows.
constexpr std::string_view kStreamPath = "/__runtime/events/";
// How often the page's process measures its own memory footprint (the engine's default is 30 s).
constexpr double kFootprintPollSeconds = 120;

std::string as_json_text(const core::JsonValue& value) {
  auto written = core::write_json(value);
  return written ? std::move(*written) : std::string("null");
}

// An address for the log: its scheme and host, never a path or query that may carry a token.
std::string redacted_uri(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return "(no scheme)";
  if (uri.substr(colon + 1).starts_with("//")) {
    auto end = uri.find_first_of("/?#", colon + 3);
    auto authority =
        uri.substr(colon + 3, end == std::string_view::npos ? std::string_view::npos : end - colon - 3);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return std::string(uri.substr(0, colon + 3)) + std::string(authority) + "/…";
  }
  return std::string(uri.substr(0, colon + 1)) + "…";
}

std::string page_address(const std::string& page) {
  return std::string(config::kAssetScheme) + "://" + std::string(config::kAssetHost) + "/" + page;
}

// Answers one page call once, in the document that made it; later answers are ignored.
class PageReply final : public InvokeReply {
 public:
  PageReply(std::weak_ptr<GtkApp> app, std::weak_ptr<GtkWin> window, std::uint64_t id,
            std::uint64_t generation)
      : app_(std::move(app)), window_(std::move(window)), id_(id), generation_(generation) {}
  // A call dropped without an answer (a handler that lost it) is still answered: the page's
  // promise never waits for ever.
  ~PageReply() override {
    if (id_ != 0 && !answered_.load()) reject_text("The call ended without an answer; try again.");
  }
  void resolve(std::string json) override { finish(true, std::move(json)); }
  void reject(std::string json) override { finish(false, std::move(json)); }

 private:
  void finish(bool ok, std::string json) {
    if (answered_.exchange(true)) return;
    auto app = app_.lock();
    if (!app) return;
    app->post_main([window = window_, message = reply_message(id_, ok, json), generation = generation_] {
      if (auto w = window.lock()) w->deliver(message, generation);
    });
  }
  const std::weak_ptr<GtkApp> app_;
  const std::weak_ptr<GtkWin> window_;
  const std::uint64_t id_;
  const std::uint64_t generation_;
  std::atomic<bool> answered_{false};
};

class PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<GtkApp> app, std::weak_ptr<GtkWin> window, std::uint32_t id,
              std::uint64_t generation)
      : app_(std::move(app)), window_(std::move(window)), id_(id), generation_(generation) {}
  std::uint32_t id() const override { return id_; }
  std::expected<void, std::string> send(const core::JsonValue& message) override {
    auto app = app_.lock();
    if (!app) return std::unexpected("the application has ended");
    auto text = core::write_json(message);
    if (!text) return std::unexpected("the message cannot be written: " + text.error().message);
    // The queue keeps the order in which messages were sent.
    app->post_main([window = window_, message = channel_message(id_, *text), generation = generation_] {
      if (auto w = window.lock()) w->deliver(message, generation);
    });
    return {};
  }

 private:
  const std::weak_ptr<GtkApp> app_;
  const std::weak_ptr<GtkWin> window_;
  const std::uint32_t id_;
  const std::uint64_t generation_;
};

}  // namespace

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

bool automation_requested(const std::vector<std::string>& args) {
  return std::ranges::find(args, kAutomationFlag) != args.end();
}

namespace {

constexpr const char* kInspectorServer = "WEBKIT_INSPECTOR_SERVER";
constexpr const char* kInspectorHttpServer = "WEBKIT_INSPECTOR_HTTP_SERVER";

// "127.0.0.1:<port>" or "[::1]:<port>" / "::1:<port>", the port 1 to 65535.
bool loopback_inspector_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto host = address.substr(0, colon);
  auto port = address.substr(colon + 1);
  if (host != "127.0.0.1" && host != "[::1]" && host != "::1") return false;
  if (port.empty() || port.size() > 5 ||
      !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  auto number = std::stoul(std::string(port));
  return number >= 1 && number <= 65535;
}

}  // namespace

std::expected<void, std::string> prepare_inspector_environment(const std::vector<std::string>& args) {
  ::unsetenv(kInspectorHttpServer);
  if (!automation_requested(args)) {
    ::unsetenv(kInspectorServer);
    return {};
  }
  const char* address = std::getenv(kInspectorServer);
  if (address == nullptr || !loopback_inspector_address(address)) {
    ::unsetenv(kInspectorServer);
    return std::unexpected(std::string("automation needs the driver's inspector address on loopback (") +
                           kInspectorServer + "=127.0.0.1:<port>)");
  }
  return {};
}

// ---- windows ----

namespace {

// The program's mark in every size it has, so the window manager and the task switcher pick a sharp
// one instead of a generic window.
void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (auto png : config::window_icon_pngs()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    bool read =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    read = gdk_pixbuf_loader_close(loader, nullptr) && read;
    if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
      icons = g_list_append(icons, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  if (icons == nullptr) {
    log()->warn("the window icons could not be read");
    return;
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

GtkWin::GtkWin(GtkApp& app, WindowConfig config, WindowPlacement placement)
    : app_(app), label_(config.label), config_(std::move(config)), placement_(placement) {}

GtkWin::~GtkWin() = default;

template <class F>
std::expected<void, std::string> GtkWin::on_main(const char* what, F&& apply, bool make) {
  if (destroyed_) return std::unexpected("window " + label_ + " was destroyed");
  auto self = shared_from_this();
  auto work = [self, what, make, apply = std::forward<F>(apply)]() mutable {
    if (self->destroyed_) return;
    if (make && self->window_ == nullptr) self->app_.make_window(*self);
    if (self->window_ == nullptr) return;
    // Only a change is worth a line: a page that asks every second for the state the window is
    // already in writes nothing.
    if (apply()) log()->info("window {}: {}", self->label_, what);
  };
  if (app_.on_main_thread()) {
    work();
    return {};
  }
  return app_.run_on_main(std::move(work), kMainWait);
}

std::expected<void, std::string> GtkWin::show() {
  return on_main(
      "show",
      [this] {
        bool was_visible = gtk_widget_get_visible(GTK_WIDGET(window_));
        gtk_widget_show_all(GTK_WIDGET(window_));
        // The small windows appear without taking the focus from the application in use.
        if (config_.focus) gtk_window_present(window_);
        return !was_visible;
      },
      true);
}

std::expected<void, std::string> GtkWin::hide() {
  return on_main("hide", [this] {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return false;
    gtk_widget_hide(GTK_WIDGET(window_));
    return true;
  });
}

std::expected<void, std::string> GtkWin::unminimize() {
  return on_main(
      "unminimize",
      [this] {
        gtk_window_deiconify(window_);
        return minimized_;
      },
      true);
}

std::expected<void, std::string> GtkWin::set_focus() {
  return on_main(
      "set_focus",
      [this] {
        // A later start's launcher token lets the desktop give this window the focus it asked for.
        if (auto token = app_.take_activation_token(); !token.empty())
          gtk_window_set_startup_id(window_, token.c_str());
        gtk_window_present(window_);
        return true;
      },
      true);
}

std::expected<bool, std::string> GtkWin::is_focused() {
  if (destroyed_) return std::unexpected("window " + label_ + " was destroyed");
  if (app_.on_main_thread()) return window_ != nullptr && gtk_window_is_active(window_);
  auto focused = std::make_shared<bool>(false);
  auto self = shared_from_this();
  auto done = app_.run_on_main(
      [self, focused] { *focused = self->window_ != nullptr && gtk_window_is_active(self->window_); },
      kMainWait);
  if (!done) return std::unexpected(done.error());
  return *focused;
}

std::expected<bool, std::string> GtkWin::is_visible() {
  if (destroyed_) return std::unexpected("window " + label_ + " was destroyed");
  if (app_.on_main_thread()) return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_));
  auto visible = std::make_shared<bool>(false);
  auto self = shared_from_this();
  auto done = app_.run_on_main(
      [self, visible] {
        *visible = self->window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(self->window_));
      },
      kMainWait);
  if (!done) return std::unexpected(done.error());
  return *visible;
}

std::expected<void, std::string> GtkWin::emit(std::string_view event, const core::JsonValue& payload) {
  if (destroyed_) return std::unexpected("window " + label_ + " was destroyed");
  auto message = event_message(event, as_json_text(payload), std::string_view(label_));
  auto self = shared_from_this();
  app_.post_main([self, message = std::move(message)] { self->deliver(message); });
  return {};
}

std::string GtkWin::page_url() const {
  if (view_ == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void GtkWin::deliver(const std::string& message, std::uint64_t generation) {
  if (view_ == nullptr || destroyed_) return;
  if (generation != 0 && generation != generation_) return;
  // Only the program's own pages carry the runtime; nothing goes to a page from elsewhere.
  if (!config::is_local_page(app_.context().authority, page_url())) return;
  // A message is one line of the stream; one with a line break in it (no writer of ours makes one)
  // goes by script.
  if (stream_ && stream_generation_ == generation_ && message.find('\n') == std::string::npos) {
    if (stream_->send(message)) return;
    give_up_stream("has more waiting for it than its stream holds, or its stream closed");
  }
  deliver_by_script(message);
}

void GtkWin::deliver_by_script(const std::string& message, std::optional<std::uint64_t> stream_index) {
  ++by_script_;
  auto script = delivery_script(message, stream_index);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkWin::give_up_stream(const char* why) {
  if (!stream_) return;
  auto unconsumed = stream_->give_up();
  stream_.reset();
  log()->warn("window {}: the page {}; {} messages it had not taken and those after go by script", label_,
              why, unconsumed.size());
  // The runtime skips those it already took from the stream, and reads the stream no further.
  for (const auto& u : unconsumed) deliver_by_script(u.message, u.index);
  auto held = std::move(waiting_calls_);
  waiting_calls_.clear();
  waiting_bytes_ = 0;
  for (const auto& call : held)
    app_.refuse_page_call(*this, call, "The window stopped taking the program's answers; try again.");
}

void GtkWin::acknowledge_stream(std::uint64_t consumed) {
  if (!stream_ || stream_generation_ != generation_) return;
  stream_->acknowledge(consumed);
  // The held calls run in the order they came, while the stream has room.
  while (stream_ && !waiting_calls_.empty() && !stream_->backlogged()) {
    std::string call = std::move(waiting_calls_.front());
    waiting_calls_.pop_front();
    waiting_bytes_ -= call.size();
    app_.dispatch_page_call(*this, call);
  }
}

bool GtkWin::hold_call(std::string_view message) {
  if (!stream_ || stream_generation_ != generation_) return false;
  if (waiting_calls_.empty() && !stream_->backlogged()) return false;
  // What is held is of the page's own making; a page that floods it is answered at once.
  constexpr std::size_t kMaxHeldCalls = 4096;
  constexpr std::size_t kMaxHeldBytes = 16 * 1024 * 1024;
  if (waiting_calls_.size() >= kMaxHeldCalls || waiting_bytes_ + message.size() > kMaxHeldBytes) {
    app_.refuse_page_call(*this, message, "The window is not taking the program's answers; try again.");
    return true;
  }
  waiting_calls_.emplace_back(message);
  waiting_bytes_ += message.size();
  return true;
}

bool GtkWin::open_stream(WebKitURISchemeRequest* request, std::string_view token) {
  if (view_ == nullptr || destroyed_ || stream_token_.empty()) return false;
  if (webkit_uri_scheme_request_get_web_view(request) != view_) return false;
  // Compared in full whatever differs first, so the answer's time tells nothing of the token.
  if (token.size() != stream_token_.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    differ |= static_cast<unsigned char>(token[i] ^ stream_token_[i]);
  if (differ != 0) return false;
  if (!config::is_local_page(app_.context().authority, page_url())) return false;
  GInputStream* engine_end = nullptr;
  auto stream = PageStream::open(&engine_end, app_.page_stream_limits(),
                                 [this] { give_up_stream("stopped taking its messages"); });
  if (!stream) {
    log()->warn("window {}: no message stream could be made; messages go by script", label_);
    return false;
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(engine_end, -1);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/x-ndjson");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(engine_end);
  // The document asking is the current one; a newer document asks again.
  waiting_calls_.clear();
  waiting_bytes_ = 0;
  stream_ = std::move(stream);
  stream_generation_ = generation_;
  return true;
}

void GtkWin::create(WebKitWebContext* context, WebKitWebView* related, const std::string& page_url) {
  home_url_ = page_url;
  content_ = webkit_user_content_manager_new();
  std::string own_pages = std::string(config::kAssetScheme) + "://" + std::string(config::kAssetHost) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  stream_token_ = core::random_alphanumeric(32);
  auto source = page_runtime_script(
      label_, config::page_service_json(app_.context().settings), app_.config().replayed_events,
      std::string(config::kAssetScheme) + "://" + std::string(config::kAssetHost) + std::string(kStreamPath) +
          stream_token_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  std::string detail = "script-message-received::" + std::string(kScriptMessageHandler);
  g_signal_connect(content_, detail.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_,
                                                              std::string(kScriptMessageHandler).c_str());

  // Each window keeps its own content manager (its runtime names its own label); only the process is
  // shared.
  // Under automation only the main window's view (the first, with no related view) is offered to the
  // driver.
  gboolean controlled = app_.automation() && related == nullptr;
  // A related view brings its web context along; naming both is refused with a warning.
  view_ =
      related != nullptr
          ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                         "related-view", related, "is-controlled-by-automation", controlled,
                                         nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content_, "is-controlled-by-automation", controlled, nullptr));
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (config_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(placement_.width),
                              static_cast<int>(placement_.height));
  if (config_.min_width || config_.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_width.value_or(1));
    hints.min_height = static_cast<int>(config_.min_height.value_or(1));
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  set_window_icons(window_);
  gtk_window_set_decorated(window_, placement_.decorated);
  gtk_window_set_resizable(window_, config_.resizable);
  gtk_window_set_deletable(window_, config_.closable);
  gtk_window_set_keep_above(window_, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, config_.skip_taskbar);
  gtk_window_set_focus_on_map(window_, config_.focus);
  if (!config_.minimizable && !config_.maximizable)
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (config_.visible_on_all_workspaces) gtk_window_stick(window_);
  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  if (placement_.x && placement_.y) {
    gtk_window_move(window_, *placement_.x, *placement_.y);
  } else if (config_.center) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  if (placement_.maximized) gtk_window_maximize(window_);
  if (placement_.fullscreen) gtk_window_fullscreen(window_);
  width_ = static_cast<int>(placement_.width);
  height_ = static_cast<int>(placement_.height);
  if (config_.dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *config_.dark_theme,
                 nullptr);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

  webkit_web_view_load_uri(view_, page_url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (placement_.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
  } else {
    // A hidden window still has its page loaded, so the page subscribes before it is first shown.
    gtk_widget_realize(GTK_WIDGET(window_));
  }
}

void GtkWin::destroy_widgets() {
  destroyed_ = true;
  stream_.reset();
  if (reload_source_ != 0) {
    g_source_remove(reload_source_);
    reload_source_ = 0;
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_,
                                                                  std::string(kScriptMessageHandler).c_str());
  }
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));  // and the sentence in it, if any
    g_object_unref(window_);
    window_ = nullptr;
    stopped_notice_ = nullptr;
  }
  if (view_ != nullptr) {
    g_object_unref(view_);
    view_ = nullptr;
  }
  if (content_ != nullptr) {
    g_object_unref(content_);
    content_ = nullptr;
  }
}

void GtkWin::fire(WindowEventKind kind) {
  const auto& handler = app_.builder().on_window_event;
  if (handler) handler(*this, WindowEvent{kind, {}, app_.handle()});
}

void GtkWin::start_dragging() {
  if (window_ == nullptr || !have_press_) return;
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button),
                             static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                             last_press_.time);
}

void GtkWin::toggle_maximize() {
  if (window_ == nullptr) return;
  if (maximized_) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void GtkWin::minimize() {
  if (window_ != nullptr) gtk_window_iconify(window_);
}

void GtkWin::set_fullscreen(bool on) {
  if (window_ == nullptr) return;
  if (on) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
}

void GtkWin::request_close() {
  if (window_ != nullptr) gtk_window_close(window_);
}

WindowState GtkWin::state() const {
  WindowState s;
  s.width = static_cast<std::uint32_t>(std::max(width_, 0));
  s.height = static_cast<std::uint32_t>(std::max(height_, 0));
  s.x = x_;
  s.y = y_;
  s.prev_x = x_;
  s.prev_y = y_;
  s.maximized = maximized_;
  s.visible = window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_));
  s.decorated = window_ != nullptr && gtk_window_get_decorated(window_);
  s.fullscreen = fullscreen_;
  return s;
}

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // In the log, so that a close that never ends the program is told from one that never arrived.
  log()->info("window {}: close requested", w->label_);
  bool prevented = false;
  const auto& handler = w->app_.builder().on_window_event;
  if (handler)
    handler(*w, WindowEvent{WindowEventKind::close_requested, [&prevented] { prevented = true; },
                            w->app_.handle()});
  if (prevented) return TRUE;
  // The window goes; the application drops it once the handlers ran.
  auto keep = w->shared_from_this();
  w->app_.window_closed(*w);
  return TRUE;
}

gboolean GtkWin::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  // Ctrl+Q quits, as in every Linux program; the page never sees it.
  constexpr auto mods = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  if ((event->state & mods) != GDK_CONTROL_MASK) return FALSE;
  if (event->keyval != GDK_KEY_q && event->keyval != GDK_KEY_Q) return FALSE;
  static_cast<GtkWin*>(self)->fire(WindowEventKind::quit_requested);
  return TRUE;
}

gboolean GtkWin::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  bool resized = false, moved = false;
  if (!w->maximized_ && !w->fullscreen_) {
    resized = event->width != w->width_ || event->height != w->height_;
    moved = event->x != w->x_ || event->y != w->y_;
    w->width_ = event->width;
    w->height_ = event->height;
    w->x_ = event->x;
    w->y_ = event->y;
  } else {
    resized = true;
  }
  if (moved) w->fire(WindowEventKind::moved);
  if (resized) {
    w->fire(WindowEventKind::resized);
    (void)w->emit("window://resized", core::JsonValue());
  }
  return FALSE;
}

gboolean GtkWin::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  auto state = event->new_window_state;
  bool was_maximized = w->maximized_, was_fullscreen = w->fullscreen_;
  w->minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  w->maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (was_maximized != w->maximized_ || was_fullscreen != w->fullscreen_) {
    (void)w->emit("window://resized", core::JsonValue());
  }
  return FALSE;
}

gboolean GtkWin::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWin*>(self)->fire(WindowEventKind::focused);
  return FALSE;
}

gboolean GtkWin::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWin*>(self)->fire(WindowEventKind::unfocused);
  return FALSE;
}

gboolean GtkWin::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // A drag the page starts continues the press that asked for it.
  w->last_press_ = *event;
  w->have_press_ = true;
  return FALSE;
}

void GtkWin::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  auto keep = w->shared_from_this();
  if (auto consumed = stream_acknowledgement(message)) {
    w->acknowledge_stream(*consumed);
    return;
  }
  w->app_.handle_page_message(*w, message);
}

void GtkWin::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // The main frame never leaves the program's origin, however a load got past the policy (the view's
  // address is the main frame's, the provisional one while a load starts or is redirected).
  if (event != WEBKIT_LOAD_FINISHED && !main_frame_allowed(w->app_.context().authority, w->page_url())) {
    log()->warn("window {}: the page may not leave the program; stopped at {}", w->label_,
                redacted_uri(w->page_url()));
    webkit_web_view_stop_loading(view);
    // A document from elsewhere that is already shown gives way to the window's own page.
    if (event == WEBKIT_LOAD_COMMITTED) {
      w->app_.page_document_gone(w->label_);
      ++w->generation_;
      w->stream_.reset();
      w->waiting_calls_.clear();
      w->waiting_bytes_ = 0;
      w->loaded_ = false;
      webkit_web_view_load_uri(view, w->home_url_.c_str());
    }
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: answers meant for the one before are dropped, and so is its stream.
    w->app_.page_document_gone(w->label_);
    ++w->generation_;
    w->stream_.reset();
    w->waiting_calls_.clear();
    w->waiting_bytes_ = 0;
    w->loaded_ = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded_ = true;
    log()->info("window {}: page loaded", w->label_);
    w->app_.page_loaded(*w);
  }
}

namespace {

NavigationAsk navigation_ask(GtkApp& app, WebKitNavigationAction* action, NavigationAsk::Kind kind,
                             std::string& uri) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* text = request ? webkit_uri_request_get_uri(request) : nullptr;
  uri = text ? text : "";
  const auto* opener = find_plugin<OpenerPlugin>(app.builder().plugins);
  guint mods = webkit_navigation_action_get_modifiers(action);
  NavigationAsk ask;
  ask.uri = uri;
  ask.kind = kind;
  ask.links_open = opener != nullptr && opener->open_links;
  ask.click.href = uri;
  ask.click.button = static_cast<int>(webkit_navigation_action_get_mouse_button(action)) - 1;
  if (ask.click.button < 0) ask.click.button = 0;  // a link opened from the keyboard, window.open
  ask.click.ctrl = (mods & GDK_CONTROL_MASK) != 0;
  ask.click.shift = (mods & GDK_SHIFT_MASK) != 0;
  ask.click.alt = (mods & GDK_MOD1_MASK) != 0;
  ask.click.meta = (mods & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  return ask;
}

// Acts on a verdict that keeps the navigation out of the view; true when it was refused or sent out.
bool keep_out(GtkApp& app, const std::string& label, const NavigationAsk& ask, NavigationVerdict verdict) {
  if (verdict == NavigationVerdict::allow) return false;
  std::string uri(ask.uri);
  if (verdict == NavigationVerdict::open_outside) {
    if (auto opened = app.open_url(uri); !opened) log()->warn("link not opened: {}", opened.error());
  } else {
    log()->warn("window {}: refused a navigation to {}", label, redacted_uri(uri));
  }
  return true;
}

}  // namespace

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  using Kind = NavigationAsk::Kind;
  Kind kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? Kind::new_window
              : webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
                  ? Kind::link
                  : Kind::other;
  std::string uri;
  auto ask = navigation_ask(w->app_, action, kind, uri);
  auto verdict = decide_navigation(w->app_.context().authority, ask);
  if (keep_out(w->app_, w->label_, ask, verdict)) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

GtkWidget* GtkWin::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // The program opens no further web views: a "_blank" link or window.open goes to the system's
  // handler when it names a web, mail or phone address, and nowhere otherwise.
  std::string uri;
  auto ask = navigation_ask(w->app_, action, NavigationAsk::Kind::new_window, uri);
  ask.click.target = "_blank";
  keep_out(w->app_, w->label_, ask, decide_navigation(w->app_.context().authority, ask));
  return nullptr;
}

gboolean GtkWin::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                 gpointer) {
  // The engine's own items that open or download a link, image, frame or medium would put another
  // origin in the window (or a file on disk) past the page's policy; they go, and so do empty menus.
  prune_context_menu(menu);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean GtkWin::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // The program's own pages may use the microphone and show notifications; nothing else is granted.
  bool own = config::is_local_page(w->app_.context().authority, w->page_url());
  bool allowed = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allowed = own && webkit_user_media_permission_is_for_audio_device(media) &&
              !webkit_user_media_permission_is_for_video_device(media);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    allowed = own;
  }
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void GtkWin::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  w->stream_.reset();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was terminated";
  auto step = w->crashes_.on_crash(std::chrono::steady_clock::now(), w->app_.crash_policy());
  if (!step.reload) {
    log()->error("window {}: the page's process {} again; not loading it any more", w->label_, why);
    w->show_page_stopped();
    return;
  }
  // The window's own page, never the address the view was at when it died.
  log()->error("window {}: the page's process {}; loading the window's page again in {} ms", w->label_, why,
               step.delay.count());
  if (w->reload_source_ != 0) g_source_remove(w->reload_source_);
  w->reload_source_ = g_timeout_add(static_cast<guint>(step.delay.count()), on_reload_home, w);
}

gboolean GtkWin::on_reload_home(gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  w->reload_source_ = 0;
  if (w->view_ != nullptr && !w->destroyed_ && !w->crashes_.stopped())
    webkit_web_view_load_uri(w->view_, w->home_url_.c_str());
  return G_SOURCE_REMOVE;
}

void GtkWin::show_page_stopped() {
  if (window_ == nullptr || view_ == nullptr || stopped_notice_ != nullptr) return;
  if (reload_source_ != 0) {
    g_source_remove(reload_source_);
    reload_source_ = 0;
  }
  // The view leaves the window (its own reference keeps it); a plain label needs no page process.
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  stopped_notice_ = gtk_label_new(std::string(kPageStoppedSentence).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(stopped_notice_), TRUE);
  gtk_widget_set_app_paintable(GTK_WIDGET(window_), FALSE);
  gtk_container_add(GTK_CONTAINER(window_), stopped_notice_);
  gtk_widget_show(stopped_notice_);
}

std::string GtkWin::notice() const {
  if (stopped_notice_ == nullptr) return {};
  const char* text = gtk_label_get_text(GTK_LABEL(stopped_notice_));
  return text ? text : "";
}

namespace {

// The web context over the program's private web folders (made, and an older build's data moved in,
// before the engine starts); with none usable, an ephemeral one that writes nothing to disk.
WebKitWebContext* make_web_context(const AppPaths& paths) {
  auto folders = prepare_web_data(web_data_layout(paths), *log());
  WebKitWebsiteDataManager* manager =
      folders.on_disk()
          ? webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                            "base-cache-directory", folders.cache.c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral();
  // The page's process measures its own footprint on a timer, by reading all of /proc/self/smaps,
  // whose cost grows with the page's memory: at the engine's 30 s it was the largest part of the
  // idle page's CPU. Its thresholds sit far above a page of this program, and a shortage of the
  // system's memory still reaches the page within seconds from the window process's own monitor.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kFootprintPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);
  return context;
}

}  // namespace

// ---- the shell ----

std::expected<AppHandle, std::string> GtkShell::build(AppBuilder builder, AppConfig config,
                                                      std::vector<std::string> args) {
  if (!config.context) return std::unexpected("the desktop shell needs the application context");
  AppPaths paths = resolve_app_paths(options_.paths, config.identifier, *log());
  auto app = std::make_shared<GtkApp>(std::move(builder), std::move(config), std::move(args), options_,
                                      std::move(paths));
  app->start_single_instance(*log());
  return AppHandle(app);
}

GtkApp::GtkApp(AppBuilder builder, AppConfig config, std::vector<std::string> args, GtkOptions options,
               AppPaths paths)
    : ShellApp(std::move(builder), std::move(config), std::move(args), std::move(paths), options.runtime,
               options.exe),
      options_(std::move(options)),
      automation_(automation_requested(args_)),
      latest_events_(config_.replayed_events) {
  dialogs_ = make_dialogs(*this);
}

GtkApp::~GtkApp() {
  end_base();
}

void GtkApp::serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Only the program's own host is served; any other address of the scheme is not ours.
  std::string expected_prefix =
      std::string(config::kAssetScheme) + "://" + std::string(config::kAssetHost) + "/";
  if (uri == nullptr || !std::string_view(uri).starts_with(expected_prefix)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (path != nullptr && std::string_view(path).starts_with(kStreamPath)) {
    std::string_view token = std::string_view(path).substr(kStreamPath.size());
    for (const auto& w : app->ordered_windows())
      if (w->open_stream(request, token)) return;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not this page's");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto answer = config::serve_asset(app->context(), path ? path : "/");
  if (answer.status != 200) log()->warn("asset {} answered {}", path ? path : "/", answer.status);
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.mime.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  for (const auto& [name, value] : app->context().config.security.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  log()->info("automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quorval-desktop");
  unsigned major = 0, minor = 0, micro = 0;
  if (std::sscanf(QUORVAL_VERSION, "%u.%u.%u", &major, &minor, &micro) == 3)
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), app);
}

WebKitWebView* GtkApp::on_automation_view(WebKitAutomationSession*, gpointer self) {
  // The driver drives the program's own main window; it never gets a window of its own making.
  auto* app = static_cast<GtkApp*>(self);
  auto windows = app->ordered_windows();
  if (windows.empty() || windows.front()->destroyed()) return nullptr;
  return windows.front()->view();
}

void GtkApp::create_windows() {
  const auto* ws = window_state_plugin();
  recorded_states_ = load_recorded_states(ws, paths_, *log());
  // The hidden panels share the first window's web process: a process of their own each would hold
  // a whole copy of the interface for windows that are mostly never shown.
  // A window shown only now and then (the scribe widget, the teach HUD) is made when it is first
  // shown: a loaded page in a hidden window still runs its scripts and holds its memory all day.
  for (const auto& wc : config_.windows) {
    auto placement = initial_placement(wc, ws, recorded_states_);
    auto win = std::make_shared<GtkWin>(*this, wc, placement);
    {
      std::lock_guard lock(mutex_);
      windows_.push_back(win);
    }
    if (wc.created_when_shown) {
      log()->info("window {}: made when first shown", wc.label);
      continue;
    }
    make_window(*win);
    log()->info("window {}: created {}", wc.label, placement.visible ? "visible" : "hidden");
  }
}

void GtkApp::make_window(GtkWin& window) {
  if (window.made() || window.destroyed()) return;
  WebKitWebView* related = nullptr;
  for (const auto& w : ordered_windows()) {
    if (w.get() != &window && w->made() && !w->destroyed()) {
      related = w->view();
      break;
    }
  }
  window.create(web_context_, related, page_address(window.config().url));
  if (window.config().created_when_shown) log()->info("window {}: created", window.label());
}

void GtkApp::save_window_states() {
  const auto* ws = window_state_plugin();
  if (ws == nullptr || paths_.config_dir.empty()) return;
  WindowStates states = recorded_states_;
  for (const auto& w : ordered_windows()) {
    if (is_window_state_excluded(*ws, w->label()) || w->destroyed()) continue;
    states[w->label()] = w->state();
  }
  store_recorded_states(*ws, paths_, states, *log());
}

gboolean GtkApp::on_exit_signal(gpointer self) {
  static_cast<GtkApp*>(self)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

std::expected<int, std::string> GtkApp::run(RunEventHandler on_run_event) {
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
  if (!gtk_init_check(nullptr, nullptr)) {
    finish_loop(101);
    return std::unexpected("the display cannot be opened");
  }
  on_run_event_ = std::move(on_run_event);
  auto me = handle();
  if (options_.exit_on_signals) {
    signal_sources_.push_back(g_unix_signal_add(SIGINT, on_exit_signal, this));
    signal_sources_.push_back(g_unix_signal_add(SIGTERM, on_exit_signal, this));
  }

  web_context_ = make_web_context(paths_);
  std::string scheme(config::kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure scheme gives the pages a secure context (the cryptography interface needs one).
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The service's answers never reach the engine's HTTP cache. The page fetches the service through
  // the program's own client (page_http) and builds its responses from the relayed bytes, which no
  // cache sees; and this cache model gives the engine's HTTP cache no room, so even a request the
  // page makes through the engine (a plain fetch its policy allows) is never
  // stored, whatever the answer's caching headers. The page's own assets come from the program's
  // scheme, which that cache does not keep either.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (automation_) {
    log()->warn("automation mode: the driver on loopback may drive the main window's page");
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  watch_tray_host();
  {
    std::lock_guard lock(mutex_);
    loop_running_ = true;
  }
  create_windows();
  // The first page is served before the set-up's work (the tray, the worker, discovery) takes the
  // main thread; a page that never loads holds the set-up back for a few seconds at most.
  const auto first = ordered_windows();
  const bool page_first =
      builder_.setup_after_first_page && !first.empty() && first.front()->made() && !first.front()->loaded();
  if (page_first) {
    setup_pending_ = true;
    setup_source_ = g_timeout_add(static_cast<guint>(kSetupPageDeadline.count()), on_setup_deadline, this);
  } else {
    run_setup();
    if (setup_error_) {
      finish_loop(101);
      return std::unexpected("Failed to setup app: " + *setup_error_);
    }
  }

  // Work posted before the loop ran is waiting in the queue.
  drain_queue(this);
  int code = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (exit_code_) {
        code = *exit_code_;
        break;
      }
    }
    gtk_main();
  }
  if (setup_error_) {
    finish_loop(101);
    return std::unexpected("Failed to setup app: " + *setup_error_);
  }
  RunEvent exit{RunEvent::Kind::exit};
  if (on_run_event_) on_run_event_(me, exit);
  save_window_states();
  finish_loop(code);
  if (code == kRestartExitCode && options_.reexec_on_restart) reexec_self(args_, *log());
  return code;
}

gboolean GtkApp::on_setup_due(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  app->setup_source_ = 0;  // this source ends with this call
  app->run_setup();
  return G_SOURCE_REMOVE;
}

gboolean GtkApp::on_setup_deadline(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  app->setup_source_ = 0;
  log()->warn("the first page has not loaded in {} s: set-up runs before it",
              std::chrono::duration_cast<std::chrono::seconds>(kSetupPageDeadline).count());
  app->run_setup();
  return G_SOURCE_REMOVE;
}

void GtkApp::page_loaded(GtkWin& window) {
  if (!setup_pending_ || setup_source_ == 0) return;
  auto windows = ordered_windows();
  if (windows.empty() || windows.front().get() != &window) return;
  // After this dispatch returns, so the engine is told its load is done before the set-up runs.
  g_source_remove(setup_source_);
  setup_source_ = g_idle_add(on_setup_due, this);
}

void GtkApp::run_setup() {
  if (setup_source_ != 0) g_source_remove(setup_source_);
  setup_source_ = 0;
  auto me = handle();
  if (builder_.setup) {
    log()->info("set-up starting");
    if (auto r = builder_.setup(me); !r) {
      setup_error_ = r.error();
      setup_pending_ = false;
      held_calls_.clear();
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = 101;
      loop_running_ = false;
      if (gtk_main_level() > 0) gtk_main_quit();
      return;
    }
  }
  RunEvent ready{RunEvent::Kind::ready};
  if (on_run_event_) on_run_event_(me, ready);
  log()->info("event loop ready");
  setup_pending_ = false;
  // The calls the page made meanwhile, in the order it made them.
  auto held = std::exchange(held_calls_, {});
  for (auto& invoke : held) {
    std::string name = invoke.command;
    auto reply = invoke.reply;
    bool routed = builder_.command_handler && builder_.command_handler(me, std::move(invoke));
    if (!routed) reply->reject_text("Command " + name + " not found");
  }
}

void GtkApp::watch_tray_host() {
  // Checked at start and whenever the watcher comes or goes (a panel restarts, a tray extension is
  // switched on): without one, closing the main window must end the program rather than hide it.
  auto appeared = [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (!app->tray_host_.exchange(true)) log()->info("a tray host shows the tray icon");
  };
  auto vanished = [](GDBusConnection*, const gchar*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    app->tray_host_ = false;
    log()->info("no tray host on this desktop: closing the main window quits");
  };
  tray_host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                      G_BUS_NAME_WATCHER_FLAGS_NONE, appeared, vanished, this, nullptr);
}

void GtkApp::finish_loop(int code) {
  log()->info("event loop ended with code {}", code);
  if (setup_source_ != 0) g_source_remove(setup_source_);
  setup_source_ = 0;
  held_calls_.clear();
  if (tray_host_watch_ != 0) g_bus_unwatch_name(tray_host_watch_);
  tray_host_watch_ = 0;
  for (guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  instance_ = {};
  end_runtime(*runtime_);
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<GtkTray>> trays = take_trays();
  std::vector<std::shared_ptr<GtkWin>> windows;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    loop_running_ = false;
    dropped.swap(queue_);
    windows.swap(windows_);
    if (!exit_code_) exit_code_ = code;
  }
  if (shortcuts_impl_) shortcuts_impl_->release_all();
  for (auto& t : trays) t->destroy();
  for (auto& w : windows) w->destroy_widgets();
  if (web_context_ != nullptr) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    if (notify_ready_) notify_uninit();
    notify_ready_ = false;
  }
  replace_with_idle_runtime(runtime_);
  release_program(builder_, on_run_event_, *registry_);
}

void GtkApp::post_main(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    queue_.push_back(std::move(work));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, this, nullptr);
}

gboolean GtkApp::drain_queue(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // A bounded batch per dispatch: a steady stream of posted work (audio chunks, status) must not
  // keep the loop from the web engine's own work and from input at the same priority.
  for (int done = 0;; ++done) {
    if (done == kDrainBatch) return G_SOURCE_CONTINUE;
    std::function<void()> work;
    {
      std::lock_guard lock(app->mutex_);
      if (app->queue_.empty() || !app->loop_running_) {
        app->drain_scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      work = std::move(app->queue_.front());
      app->queue_.pop_front();
    }
    work();
  }
}

bool GtkApp::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return main_thread_ == std::this_thread::get_id();
}

std::expected<void, std::string> GtkApp::run_on_main(std::function<void()> work,
                                                     std::chrono::milliseconds timeout) {
  if (on_main_thread()) {
    work();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected("the application has ended");
  }
  post_main([work = std::move(work), done] {
    work();
    done->set_value();
  });
  if (future.wait_for(timeout) != std::future_status::ready)
    return std::unexpected("the main thread did not answer in time");
  return {};
}

std::vector<std::shared_ptr<GtkWin>> GtkApp::ordered_windows() {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::shared_ptr<GtkWin> GtkApp::find_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label && !w->destroyed()) return w;
  }
  return nullptr;
}

WindowHandle GtkApp::get_window(std::string_view label) {
  return find_window(label);
}

std::vector<WindowHandle> GtkApp::windows() {
  std::vector<WindowHandle> out;
  for (const auto& w : ordered_windows()) {
    if (!w->destroyed()) out.push_back(w);
  }
  return out;
}

void GtkApp::window_closed(GtkWin& window) {
  auto keep = window.shared_from_this();
  bool none_left = false;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w.get() == &window; });
    none_left = windows_.empty();
  }
  if (const auto& handler = builder_.on_window_event)
    handler(window, WindowEvent{WindowEventKind::destroyed, {}});
  window.destroy_widgets();
  log()->info("window {}: destroyed", window.label());
  // As a windowed program does, the last window's end asks the program to end (with no code).
  if (none_left) handle_exit_request(std::nullopt);
}

void GtkApp::broadcast(std::string_view event, const std::string& payload_json,
                       std::optional<std::string_view> source) {
  latest_events_.note(event, payload_json, source);
  auto message = event_message(event, payload_json, source);
  for (const auto& w : ordered_windows()) w->deliver(message);
}

std::expected<void, std::string> GtkApp::emit(std::string_view event, const core::JsonValue& payload) {
  auto payload_json = as_json_text(payload);
  std::weak_ptr<GtkApp> weak = self();
  post_main([weak, event = std::string(event), payload_json = std::move(payload_json)] {
    if (auto app = weak.lock()) app->broadcast(event, payload_json, std::nullopt);
  });
  return {};
}

std::shared_ptr<Channel> GtkApp::channel(const WindowHandle& window, std::uint32_t id) {
  auto win = std::dynamic_pointer_cast<GtkWin>(window);
  std::uint64_t generation = 0;
  if (win) {
    // The channel belongs to the document that is showing now.
    if (on_main_thread()) {
      generation = win->generation();
    } else {
      auto g = std::make_shared<std::uint64_t>(0);
      (void)run_on_main([win, g] { *g = win->generation(); }, kMainWait);
      generation = *g;
    }
  }
  return std::make_shared<PageChannel>(self(), win, id, generation == 0 ? ~std::uint64_t{0} : generation);
}

void GtkApp::handle_page_message(GtkWin& window, std::string_view message) {
  if (window.hold_call(message)) return;
  dispatch_page_call(window, message);
}

void GtkApp::refuse_page_call(GtkWin& window, std::string_view message, std::string_view sentence) {
  std::uint64_t id = 0;
  (void)parse_page_call(message, &id);
  if (id == 0) return;
  PageReply(self(), window.shared_from_this(), id, window.generation()).reject_text(std::string(sentence));
}

void GtkApp::dispatch_page_call(GtkWin& window, std::string_view message) {
  std::uint64_t id = 0;
  auto call = parse_page_call(message, &id);
  auto reply = std::make_shared<PageReply>(self(), window.shared_from_this(), id, window.generation());
  if (!call) {
    log()->warn("window {}: {}", window.label(), call.error());
    if (id != 0) reply->reject_text(call.error());
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  if (const auto* json = std::get_if<core::JsonValue>(&call->body)) args = core::to_nlohmann(*json);
  std::string page = window.page_url();
  std::string key = acl_command_key(call->command);
  auto allowed = config::authorize_call(context().authority, config::CallSource{window.label(), page}, key,
                                        acl_check_args(call->command, args));
  if (!allowed) {
    std::string refusal = allowed.error();
    // A service the page names by another name is refused under the name the page used.
    if (key != call->command && refusal == "Command " + key + " not allowed by ACL") {
      refusal = "Command " + call->command + " not allowed by ACL";
    }
    reply->reject_text(refusal);
    return;
  }
  if (call->command.starts_with("plugin:")) {
    core::JsonValue body = std::holds_alternative<core::JsonValue>(call->body)
                               ? std::get<core::JsonValue>(call->body)
                               : core::JsonValue::object();
    handle_plugin_call(window, call->command, body, reply);
    return;
  }
  std::string name = call->command;
  Invoke invoke{std::move(call->command), std::move(call->body), window.shared_from_this(), reply};
  // No command runs before the set-up has: each sees the program it promises (the tray, the worker).
  if (setup_pending_) {
    held_calls_.push_back(std::move(invoke));
    return;
  }
  bool routed = builder_.command_handler && builder_.command_handler(handle(), std::move(invoke));
  if (!routed) reply->reject_text("Command " + name + " not found");
}

std::expected<std::shared_ptr<Tray>, std::string> GtkApp::create_tray(TrayConfig config) {
  std::shared_ptr<GtkTray> made;
  std::string error;
  auto done = run_on_main(
      [&] {
        auto t = make_tray(*this, std::move(config));
        if (t) {
          made = *t;
        } else {
          error = t.error();
        }
      },
      kMainWait);
  if (!done) return std::unexpected(done.error());
  if (!made) return std::unexpected(error);
  add_tray(made);
  return std::shared_ptr<Tray>(made);
}

Dialogs& GtkApp::dialogs() {
  return *dialogs_;
}

std::expected<void, std::string> GtkApp::notify(std::string title, std::string body) {
  // libnotify talks to the notification server over its own bus connection; it needs no main thread.
  {
    std::lock_guard lock(mutex_);
    if (!notify_ready_) notify_ready_ = notify_init(config_.product_name.c_str());
    if (!notify_ready_) return std::unexpected("notifications are not available");
  }
  NotifyNotification* n =
      notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* e = nullptr;
  bool shown = notify_notification_show(n, &e);
  std::string error = shown ? std::string() : (e ? e->message : "the notification was not shown");
  if (e) g_error_free(e);
  g_object_unref(n);
  if (!shown) return std::unexpected(error);
  return {};
}

std::shared_ptr<core::CredentialStore> GtkApp::credentials() {
  std::lock_guard lock(mutex_);
  if (!credentials_) credentials_ = core::make_secret_service_store();
  return credentials_;
}

std::shared_ptr<PageCredentials> GtkApp::page_credentials() {
  auto store = credentials();
  std::lock_guard lock(mutex_);
  if (!page_credentials_) page_credentials_ = std::make_shared<PageCredentials>(store, config_.identifier);
  return page_credentials_;
}

std::expected<void, std::string> open_with_system_handler(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
    return std::unexpected("Not allowed to open url " + url);
  }
  // GIO finds the desktop's default handler for the scheme (or asks the portal in a sandbox) and
  // starts it with the address as one argument; no shell, and no helper program on the PATH, is
  // involved.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "the system's handler could not be started";
    if (error) g_error_free(error);
    return std::unexpected("The link could not be opened: " + text);
  }
  return {};
}

std::expected<void, std::string> GtkApp::open_url(std::string url) {
  return open_with_system_handler(url);
}

std::expected<void, std::string> GtkApp::register_shortcut(std::string accelerator, ShortcutHandler handler) {
  std::expected<void, std::string> result = std::unexpected(std::string("the main thread did not answer"));
  auto done = run_on_main(
      [&] {
        if (!shortcuts_impl_) shortcuts_impl_ = make_shortcuts(*this);
        result = shortcuts_impl_->grab(accelerator, std::move(handler));
      },
      kMainWait);
  if (!done) return std::unexpected(done.error());
  return result;
}

void GtkApp::request_exit(std::int32_t code) {
  std::weak_ptr<GtkApp> weak = self();
  post_main([weak, code] {
    if (auto app = weak.lock()) app->handle_exit_request(code);
  });
}

void GtkApp::request_restart() {
  request_exit(kRestartExitCode);
}

void GtkApp::handle_exit_request(std::optional<std::int32_t> code) {
  if (offer_exit_request(handle(), on_run_event_, code, *log())) return;
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    exit_code_ = code.value_or(0);
    loop_running_ = false;
  }
  if (gtk_main_level() > 0) gtk_main_quit();
}

// ---- test access ----

namespace {

// What `read` gives of window `label`, read on the main thread.
template <class T, class Read>
std::expected<T, std::string> read_window(const AppHandle& handle, std::string_view label,
                                          std::chrono::milliseconds timeout, Read read) {
  auto app = std::dynamic_pointer_cast<GtkApp>(handle);
  if (!app) return std::unexpected("not a desktop shell");
  auto seen = std::make_shared<std::optional<T>>();
  std::string wanted(label);
  auto done = app->run_on_main(
      [app, wanted, seen, read] {
        if (auto w = app->find_window(wanted)) *seen = read(*w);
      },
      timeout);
  if (!done) return std::unexpected(done.error());
  if (!*seen) return std::unexpected("no window " + wanted);
  return std::move(**seen);
}

}  // namespace

std::expected<std::string, std::string> window_notice(const AppHandle& handle, std::string_view label,
                                                      std::chrono::milliseconds timeout) {
  auto notice = read_window<std::string>(handle, label, timeout, [](GtkWin& w) { return w.notice(); });
  // No such window shows no sentence.
  if (!notice && notice.error().starts_with("no window ")) return std::string();
  return notice;
}

std::expected<WindowDelivery, std::string> window_delivery(const AppHandle& handle, std::string_view label,
                                                           std::chrono::milliseconds timeout) {
  return read_window<WindowDelivery>(handle, label, timeout, [](GtkWin& w) { return w.delivery(); });
}

std::expected<std::string, std::string> evaluate_in_window(const AppHandle& handle, std::string_view label,
                                                           std::string body,
                                                           std::chrono::milliseconds timeout) {
  auto app = std::dynamic_pointer_cast<GtkApp>(handle);
  if (!app) return std::unexpected("not a desktop shell");
  if (app->on_main_thread()) return std::unexpected("called on the main thread");
  struct Result {
    std::promise<std::expected<std::string, std::string>> promise;
  };
  auto result = std::make_shared<Result>();
  auto future = result->promise.get_future();
  std::string wanted(label);
  app->post_main([app, wanted, body = std::move(body), result] {
    auto w = app->find_window(wanted);
    if (!w || w->view() == nullptr) {
      result->promise.set_value(std::unexpected("no window " + wanted));
      return;
    }
    auto* holder = new std::shared_ptr<Result>(result);
    webkit_web_view_call_async_javascript_function(
        w->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value == nullptr) {
            std::string text = error ? error->message : "the script failed";
            if (error) g_error_free(error);
            (*r)->promise.set_value(std::unexpected(text));
            return;
          }
          std::string json = "null";
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) json = text;
            g_free(text);
          }
          g_object_unref(value);
          (*r)->promise.set_value(json);
        },
        holder);
  });
  if (future.wait_for(timeout) != std::future_status::ready)
    return std::unexpected("the page did not answer in time");
  return future.get();
}

}  // namespace quorval::shell::gtk
