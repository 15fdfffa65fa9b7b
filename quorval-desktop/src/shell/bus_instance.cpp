#include "shell/bus_instance.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "core/logging.h"
#include "core/thread_name.h"

namespace quorval::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInterface = "ai.quorval.Instance";
constexpr const char* kIntrospection =
    "<node><interface name='ai.quorval.Instance'><method name='Forward'>"
    "<arg type='aay' name='args' direction='in'/><arg type='ay' name='cwd' direction='in'/>"
    "<arg type='ay' name='activation_token' direction='in'/></method></interface></node>";
// Far above any real start's arguments; the bus itself allows messages of many megabytes.
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr guint32 kDoNotQueue = 4;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
constexpr guint32 kPrimaryOwner = 1, kExists = 3, kAlreadyOwner = 4;

auto bus_log() {
  return core::logger("quorval_desktop_lib::shell::single_instance");
}

// The object path for `name`: its dots as slashes, any other character a name may hold and a path
// may not as an underscore.
std::string object_path(const std::string& name) {
  std::string path = "/";
  for (char c : name) path += c == '.' ? '/' : (g_ascii_isalnum(c) ? c : '_');
  return path;
}

// One asynchronous GIO step on a private context, waited for until `deadline`, then cancelled.
struct Step {
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* result = nullptr;
  bool timed_out = false;
  ~Step() {
    if (result) g_object_unref(result);
    g_object_unref(cancellable);
  }
  static void done(GObject*, GAsyncResult* r, gpointer self) {
    static_cast<Step*>(self)->result = G_ASYNC_RESULT(g_object_ref(r));
  }
  void wait(GMainContext* context, Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(left, 0)));
    g_source_set_callback(
        timer,
        [](gpointer self) -> gboolean {
          static_cast<Step*>(self)->timed_out = true;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer, context);
    while (!result && !timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (!result) {
      g_cancellable_cancel(cancellable);
      while (!result) g_main_context_iteration(context, TRUE);
    }
  }
};

int left_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 1));
}

GVariant* bytes(const std::string& s) {
  return g_variant_new_bytestring(s.c_str());
}

std::string seconds_words(std::chrono::milliseconds d) {
  return std::to_string((d.count() + 999) / 1000) + " s";
}

}  // namespace

struct BusInstanceName::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  guint registration = 0;
  std::function<void(InstanceMessage)> on_message;

  ~Impl() {
    if (connection) {
      if (registration) g_dbus_connection_unregister_object(connection, registration);
      // Closing gives the name up at once, so the next start is the first again.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Whatever GIO still queued for this context is dispatched before it goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // The user id of the bus connection `name` (a unique or a well-known name), or none.
  std::optional<uid_t> uid_of(const char* name, int timeout_ms) {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
    if (!reply) return std::nullopt;
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
    return static_cast<uid_t>(uid);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Only a start of this user may hand over (the user's bus lets no other in; this says so for
    // certain).
    if (auto uid = impl->uid_of(sender, 2000); !uid || *uid != ::getuid()) {
      bus_log()->warn("single-instance call from another user refused");
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "not this user's");
      return;
    }
    if (g_strcmp0(method, "Forward") != 0 || g_variant_get_size(parameters) > kMaxMessage) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "not a start's message");
      return;
    }
    InstanceMessage message;
    GVariantIter* args = nullptr;
    const gchar* cwd = nullptr;
    const gchar* token = nullptr;
    g_variant_get(parameters, "(aay^ay^ay)", &args, &cwd, &token);
    const gchar* arg = nullptr;
    while (g_variant_iter_next(args, "^&ay", &arg)) message.args.emplace_back(arg);
    g_variant_iter_free(args);
    message.cwd = cwd;
    message.activation_token = token;
    g_free(const_cast<gchar*>(cwd));
    g_free(const_cast<gchar*>(token));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (impl->on_message) impl->on_message(std::move(message));
  }
};

std::expected<BusInstanceName::Outcome, std::string> BusInstanceName::acquire(
    const std::string& bus_address, const std::string& name, const InstanceMessage& message,
    std::function<void(InstanceMessage)> on_message, std::chrono::milliseconds limit) {
  if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str()))
    return std::unexpected("'" + name + "' is not a bus name");
  const auto deadline = Clock::now() + limit;
  auto impl = std::make_unique<Impl>();
  impl->on_message = std::move(on_message);
  g_main_context_push_thread_default(impl->context);
  // The context is this thread's only while it starts; the listening thread takes it after.
  struct Pop {
    GMainContext* c;
    void now() {
      if (c) g_main_context_pop_thread_default(std::exchange(c, nullptr));
    }
    ~Pop() { now(); }
  } pop{impl->context};

  auto failure = [&](GError* error, std::string_view what) {
    std::string text(what);
    if (error) {
      g_dbus_error_strip_remote_error(error);
      text += std::string(": ") + error->message;
      g_error_free(error);
    }
    return text;
  };
  GError* error = nullptr;
  {
    Step step;
    g_dbus_connection_new_for_address(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, step.cancellable, &Step::done, &step);
    step.wait(impl->context, deadline);
    impl->connection = g_dbus_connection_new_for_address_finish(step.result, &error);
    if (!impl->connection) {
      if (step.timed_out) {
        g_clear_error(&error);
        return std::unexpected("the session bus did not answer within " + seconds_words(limit));
      }
      return std::unexpected(failure(error, "the session bus cannot be reached"));
    }
  }
  g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
  const std::string path = object_path(name);
  impl->registration = g_dbus_connection_register_object(
      impl->connection, path.c_str(), impl->node->interfaces[0], &vtable, impl.get(), nullptr, &error);
  if (!impl->registration) return std::unexpected(failure(error, "the single-instance object"));

  // Calls the bus or the running instance and waits within the deadline.
  auto call = [&](const char* dest, const char* object, const char* interface, const char* method,
                  GVariant* params, const GVariantType* reply_type, bool& timed_out) -> GVariant* {
    Step step;
    g_dbus_connection_call(impl->connection, dest, object, interface, method, params, reply_type,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, left_ms(deadline), step.cancellable, &Step::done,
                           &step);
    step.wait(impl->context, deadline);
    GVariant* reply = g_dbus_connection_call_finish(impl->connection, step.result, &error);
    timed_out = step.timed_out || (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
    return reply;
  };

  // Two rounds: a running instance that ends between our request and our call leaves the name free.
  for (int round = 0; round < 2; ++round) {
    bool timed_out = false;
    GVariant* owned =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
             g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), timed_out);
    if (!owned) {
      if (timed_out) {
        g_clear_error(&error);
        return std::unexpected("the session bus did not answer within " + seconds_words(limit));
      }
      return std::unexpected(failure(error, "the session bus refused the name " + name));
    }
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      // Released before the listening thread starts, which must own the context to serve calls.
      pop.now();
      std::unique_ptr<BusInstanceName> holder(new BusInstanceName(std::move(impl)));
      return Outcome{std::move(holder)};
    }
    if (answer != kExists) return std::unexpected("the session bus answered " + std::to_string(answer));
    // The arguments and the working folder go only to an instance of our own user.
    auto owner_uid = impl->uid_of(name.c_str(), left_ms(deadline));
    if (!owner_uid) continue;  // gone meanwhile
    if (*owner_uid != ::getuid()) return std::unexpected("the name " + name + " is held by another user");
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
    for (const auto& a : message.args) g_variant_builder_add_value(&args, bytes(a));
    GVariant* forwarded =
        call(name.c_str(), path.c_str(), kInterface, "Forward",
             g_variant_new("(aay@ay@ay)", &args, bytes(message.cwd), bytes(message.activation_token)),
             nullptr, timed_out);
    if (forwarded) {
      g_variant_unref(forwarded);
      return Outcome{SingleInstanceListener::Secondary{}};
    }
    const bool gone = error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    if (!gone) {
      std::string why = timed_out ? "the running instance did not answer on the session bus"
                                  : failure(error, "the running instance refused this start");
      if (timed_out) g_clear_error(&error);
      return Outcome{SingleInstanceListener::Unreachable{why}};
    }
    g_clear_error(&error);
  }
  return std::unexpected("another instance is starting at the same moment");
}

BusInstanceName::BusInstanceName(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  thread_ = std::thread([impl = impl_.get()] {
    core::name_this_thread("quorval-busname");
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

BusInstanceName::~BusInstanceName() {
  // A quit posted to the loop's own context: it runs even when the loop has not started yet.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  if (thread_.joinable()) thread_.join();
  impl_.reset();
}

std::string session_bus_address_from_environment() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  // Where a systemd user session puts it, when the variable is not passed on.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid())
      return "unix:path=" + path;
  }
  return {};
}

}  // namespace quorval::shell
