// The shell's own commands ("plugin:<name>|<command>") as the pages call them. They run on the main
// thread after the permission authority let the call through; work that may block (the credential
// store, notifications) moves to the blocking pool and answers from there.

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "shell/gtk/gtk_internal.h"

namespace quorval::shell::gtk {
namespace {

constexpr std::string_view kPageStoreFile = "app-data.json";

std::string json_text(const core::JsonValue& value) {
  auto written = core::write_json(value);
  return written ? std::move(*written) : std::string("null");
}

const std::string* text_arg(const core::JsonValue& args, std::string_view key) {
  const auto* v = args.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::string missing(const std::string& command, std::string_view key) {
  return "command " + command + " missing required key " + std::string(key);
}

void page_log(const core::JsonValue& args) {
  static auto logger = core::logger("quorval_desktop_lib::webview");
  const auto* level = text_arg(args, "level");
  const auto* message = text_arg(args, "message");
  std::string text = message ? *message : std::string();
  std::string_view l = level ? std::string_view(*level) : std::string_view("info");
  if (l == "error") {
    logger->error("{}", text);
  } else if (l == "warn") {
    logger->warn("{}", text);
  } else {
    logger->info("{}", text);
  }
}

void store_call(GtkApp& app, const std::string& command, std::string_view op, const core::JsonValue& args,
                const std::shared_ptr<InvokeReply>& reply) {
  const auto* key = text_arg(args, "key");
  if (key == nullptr) return reply->reject_text(missing(command, "key"));
  auto store = app.store(std::string(kPageStoreFile));
  if (op == "get") {
    auto value = store->get(*key);
    return reply->resolve(value ? json_text(*value) : "null");
  }
  if (op == "set") {
    const auto* value = args.find("value");
    if (value == nullptr) return reply->reject_text(missing(command, "value"));
    store->set(*key, *value);
  } else if (op == "delete") {
    store->remove(*key);
  } else {
    return reply->reject_text("Command " + command + " not found");
  }
  // The page's writes are kept at once: a crash must not lose them.
  if (auto saved = store->save(); !saved) return reply->reject_text(saved.error());
  reply->resolve("null");
}

void credential_call(GtkApp& app, const std::string& command, std::string_view op,
                     const core::JsonValue& args, const std::shared_ptr<InvokeReply>& reply) {
  const auto* key = text_arg(args, "key");
  if (key == nullptr) return reply->reject_text(missing(command, "key"));
  std::string value_json;
  if (op == "set") {
    const auto* value = args.find("value");
    if (value == nullptr) return reply->reject_text(missing(command, "value"));
    value_json = json_text(*value);
  } else if (op != "get" && op != "delete") {
    return reply->reject_text("Command " + command + " not found");
  }
  auto credentials = app.page_credentials();
  // The store's calls are D-Bus round trips that may wait for a keyring prompt.
  app.runtime().spawn_blocking([credentials, account = *key, op = std::string(op), value_json, reply] {
    auto answer = credentials->call(op, account, value_json);
    if (!answer) return reply->reject_text(answer.error());
    reply->resolve(*answer);
  });
}

void window_call(GtkApp& app, GtkWin& caller, const std::string& command, std::string_view op,
                 const core::JsonValue& args, const std::shared_ptr<InvokeReply>& reply) {
  if (op == "labels" || op == "get_all_windows") {
    core::JsonValue labels = core::JsonValue::array();
    for (const auto& w : app.ordered_windows()) {
      if (!w->destroyed()) labels.push_back(core::JsonValue(w->label()));
    }
    return reply->resolve(json_text(labels));
  }
  std::shared_ptr<GtkWin> target = caller.shared_from_this();
  if (const auto* label = text_arg(args, "label")) {
    target = app.find_window(*label);
    if (!target) return reply->reject_text("window not found");
  }
  auto done = [&](std::expected<void, std::string> r) {
    if (r) return reply->resolve("null");
    reply->reject_text(r.error());
  };
  auto answer_bool = [&](bool b) { reply->resolve(b ? "true" : "false"); };
  if (op == "show") return done(target->show());
  if (op == "hide") return done(target->hide());
  if (op == "unminimize") return done(target->unminimize());
  if (op == "set_focus") return done(target->set_focus());
  if (op == "start_dragging") {
    target->start_dragging();
    return reply->resolve("null");
  }
  if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    target->toggle_maximize();
    return reply->resolve("null");
  }
  if (op == "minimize") {
    target->minimize();
    return reply->resolve("null");
  }
  if (op == "close") {
    // Answer first: the close may end the window that waits for it.
    reply->resolve("null");
    target->request_close();
    return;
  }
  if (op == "set_fullscreen") {
    const auto* value = args.find("value");
    if (value == nullptr || !value->is_bool()) return reply->reject_text(missing(command, "value"));
    target->set_fullscreen(value->as_bool());
    return reply->resolve("null");
  }
  if (op == "is_minimized") return answer_bool(target->minimized());
  if (op == "is_maximized") return answer_bool(target->maximized());
  if (op == "is_fullscreen") return answer_bool(target->fullscreen());
  if (op == "is_visible") {
    auto v = target->is_visible();
    if (!v) return reply->reject_text(v.error());
    return answer_bool(*v);
  }
  if (op == "state") {
    core::JsonValue s = core::JsonValue::object();
    s.set("fullscreen", core::JsonValue(target->fullscreen()));
    s.set("maximized", core::JsonValue(target->maximized()));
    return reply->resolve(json_text(s));
  }
  if (op == "set_zoom") {
    const auto* value = args.find("value");
    if (value == nullptr || !value->is_number() || value->as_double() <= 0) {
      return reply->reject_text(missing(command, "value"));
    }
    if (target->view() == nullptr) return reply->reject_text("window not found");
    webkit_web_view_set_zoom_level(target->view(), value->as_double());
    return reply->resolve("null");
  }
  reply->reject_text("Command " + command + " not found");
}

std::shared_ptr<Channel> channel_arg(GtkApp& app, GtkWin& caller, const core::JsonValue& args) {
  const auto* on_event = text_arg(args, "onEvent");
  if (on_event == nullptr) return nullptr;
  auto id = parse_channel_reference(*on_event);
  if (!id) return nullptr;
  return app.channel(caller.shared_from_this(), *id);
}

void http_call(GtkApp& app, GtkWin& caller, const std::string& command, std::string_view op,
               const core::JsonValue& args, const std::shared_ptr<InvokeReply>& reply) {
  auto http = app.page_http();
  if (!http) return reply->reject_text(http.error());
  if (op == "fetch") {
    auto body = channel_arg(app, caller, args);
    if (!body) return reply->reject_text(missing(command, "onEvent"));
    return (*http)->fetch(args, std::move(body), reply);
  }
  if (op == "fetch_cancel" || op == "fetch_cancel_body") {
    // The page's own key: it may cancel before the head (and so the id) has come back.
    if (const auto* key = args.find("cancelKey"); key != nullptr && key->is_string()) {
      (*http)->cancel_key(key->as_string());
      return reply->resolve("null");
    }
    const auto* rid = args.find("rid");
    if (rid == nullptr || !rid->is_integer() || rid->is_negative_integer())
      return reply->reject_text(missing(command, "rid"));
    (*http)->cancel(rid->as_unsigned_integer());
    return reply->resolve("null");
  }
  reply->reject_text("Command " + command + " not found");
}

void websocket_call(GtkApp& app, GtkWin& caller, const std::string& command, std::string_view op,
                    const core::JsonValue& args, const std::shared_ptr<InvokeReply>& reply) {
  auto sockets = app.page_sockets();
  if (!sockets) return reply->reject_text(sockets.error());
  if (op == "connect") {
    auto events = channel_arg(app, caller, args);
    if (!events) return reply->reject_text(missing(command, "onEvent"));
    return (*sockets)->connect(args, caller.label(), std::move(events), reply);
  }
  if (op == "send") return (*sockets)->send(args, reply);
  if (op == "close") return (*sockets)->close(args, reply);
  reply->reject_text("Command " + command + " not found");
}

void updater_call(GtkApp& app, GtkWin& caller, const std::string& command, std::string_view op,
                  const core::JsonValue& args, const std::shared_ptr<InvokeReply>& reply) {
  auto updater = app.page_updater();
  if (!updater) return reply->reject_text(updater.error());
  if (op == "check") return (*updater)->check(reply);
  if (op == "download_and_install")
    return (*updater)->download_and_install(channel_arg(app, caller, args), reply);
  reply->reject_text("Command " + command + " not found");
}

}  // namespace

std::expected<std::shared_ptr<PageHttp>, std::string> GtkApp::page_http() {
  std::lock_guard lock(mutex_);
  if (!page_http_) {
    PageHttpOptions options;
    // Plain http reaches only this machine (the local development service); the permission tables
    // decide which of its ports.
    options.client.allow_plain_loopback = true;
    auto made = PageHttp::create(runtime(), std::move(options));
    if (!made) return std::unexpected(made.error());
    page_http_ = std::move(*made);
  }
  return page_http_;
}

std::expected<std::shared_ptr<PageSockets>, std::string> GtkApp::page_sockets() {
  std::lock_guard lock(mutex_);
  if (!page_sockets_) {
    PageSocketOptions options;
    // Plain ws only to this computer, and only when the service is here; the permission tables
    // name the one address.
    options.socket.allow_plain_loopback = context().settings.service_is_loopback;
    // A speech result or a live event is small; the page's own limit was the engine's.
    options.socket.max_message_bytes = 4 * 1024 * 1024;
    auto made = PageSockets::create(runtime(), std::move(options));
    if (!made) return std::unexpected(made.error());
    page_sockets_ = std::move(*made);
  }
  return page_sockets_;
}

void GtkApp::page_document_gone(const std::string& window) {
  std::shared_ptr<PageSockets> sockets;
  {
    std::lock_guard lock(mutex_);
    sockets = page_sockets_;
  }
  if (sockets) sockets->close_owned_by(window);
}

std::expected<std::shared_ptr<PageUpdater>, std::string> GtkApp::page_updater() {
  std::lock_guard lock(mutex_);
  if (!page_updater_) {
    auto program = running_executable();
    if (!program) return std::unexpected(program.error());
    PageUpdaterOptions options;
    options.settings = context().config.updater;
    // The update feed is the service's; plain http only when that service is on this computer. A
    // package is installed only with a valid signature, wherever it came from.
    options.client.allow_plain_loopback = context().settings.service_is_loopback;
    options.current_version = config_.version;
    options.package_managed = installed_by_package_manager(*program);
    auto made = PageUpdater::create(runtime(), std::move(options),
                                    std::make_shared<ExecutableInstaller>(std::move(*program)));
    if (!made) return std::unexpected(made.error());
    page_updater_ = std::move(*made);
  }
  return page_updater_;
}

void GtkApp::handle_plugin_call(GtkWin& caller, const std::string& command, const core::JsonValue& args,
                                const std::shared_ptr<InvokeReply>& reply) {
  auto bar = command.find('|');
  std::string_view plugin = std::string_view(command).substr(7, bar == std::string::npos ? 0 : bar - 7);
  std::string_view op =
      bar == std::string::npos ? std::string_view() : std::string_view(command).substr(bar + 1);

  if (plugin == "store") return store_call(*this, command, op, args, reply);
  if (plugin == "credentials") return credential_call(*this, command, op, args, reply);
  if (plugin == "window" || (plugin == "webview" && op == "set_webview_zoom")) {
    return window_call(*this, caller, command, op == "set_webview_zoom" ? "set_zoom" : op, args, reply);
  }
  if (plugin == "event" && op == "emit") {
    const auto* event = text_arg(args, "event");
    if (event == nullptr) return reply->reject_text(missing(command, "event"));
    const auto* payload = args.find("payload");
    broadcast(*event, payload ? json_text(*payload) : "null", std::string_view(caller.label()));
    return reply->resolve("null");
  }
  if (plugin == "event" && op == "listen") {
    // The page's runtime keeps its listeners itself; it asks only for a replayed event's last value.
    const auto* event = text_arg(args, "event");
    if (event == nullptr) return reply->reject_text(missing(command, "event"));
    return reply->resolve(latest_events_.last_json(*event));
  }
  if (plugin == "event" && op == "emit_to") {
    const auto* event = text_arg(args, "event");
    const auto* target = text_arg(args, "target");
    if (event == nullptr) return reply->reject_text(missing(command, "event"));
    if (target == nullptr) return reply->reject_text(missing(command, "target"));
    const auto* payload = args.find("payload");
    if (auto w = find_window(*target)) {
      w->deliver(
          event_message(*event, payload ? json_text(*payload) : "null", std::string_view(caller.label())));
    }
    return reply->resolve("null");
  }
  if (plugin == "http") return http_call(*this, caller, command, op, args, reply);
  if (plugin == "updater") return updater_call(*this, caller, command, op, args, reply);
  if (plugin == "websocket") return websocket_call(*this, caller, command, op, args, reply);
  if (plugin == "log" && op == "log") {
    page_log(args);
    return reply->resolve("null");
  }
  if (plugin == "app") {
    if (op == "version") return reply->resolve(json_text(core::JsonValue(config_.version)));
    if (op == "name") return reply->resolve(json_text(core::JsonValue(config_.product_name)));
    if (op == "identifier") return reply->resolve(json_text(core::JsonValue(config_.identifier)));
  }
  if (plugin == "opener" && op == "open_url") {
    const auto* url = text_arg(args, "url");
    if (url == nullptr) return reply->reject_text(missing(command, "url"));
    auto opened = open_url(*url);
    if (!opened) return reply->reject_text(opened.error());
    return reply->resolve("null");
  }
  if (plugin == "notification") {
    // The pages' notifications are the program's own; the system's server decides how they show.
    if (op == "is_permission_granted") return reply->resolve("true");
    if (op == "request_permission" || op == "permission_state") return reply->resolve("\"granted\"");
    if (op == "notify" || op == "show") {
      const auto* title = text_arg(args, "title");
      if (title == nullptr) return reply->reject_text(missing(command, "title"));
      const auto* body = text_arg(args, "body");
      std::weak_ptr<GtkApp> weak = self();
      runtime().spawn_blocking([weak, title = *title, body = body ? *body : std::string(), reply] {
        auto app = weak.lock();
        if (!app) return reply->reject_text("the application has ended");
        auto shown = app->notify(title, body);
        if (!shown) return reply->reject_text(shown.error());
        reply->resolve("null");
      });
      return;
    }
  }
  if (plugin == "process") {
    if (op == "restart") {
      reply->resolve("null");
      return request_restart();
    }
    if (op == "exit") {
      const auto* code = args.find("code");
      std::int32_t value = 0;
      if (code != nullptr && code->is_integer()) {
        value = code->is_negative_integer() ? static_cast<std::int32_t>(code->as_negative_integer())
                                            : static_cast<std::int32_t>(code->as_unsigned_integer());
      }
      reply->resolve("null");
      return request_exit(value);
    }
  }
  reply->reject_text("Command " + command + " not found");
}

}  // namespace quorval::shell::gtk
