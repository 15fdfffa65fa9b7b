// The Linux adapter of the sleep hold: logind's inhibitor lock over D-Bus. The only file of the worker
// that includes GIO (built outside the unity batches, so its headers reach no other file).

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "worker/keep_awake.h"

namespace quorval::worker {
namespace {

std::string deadline_words(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// One hold attempt: its own main context on the keep-awake thread, so the deadline is a source of
// that context and nothing here waits on the program's main loop.
struct Attempt {
  GCancellable* cancellable = g_cancellable_new();
  bool timed_out = false;
  bool done = false;
  GDBusConnection* connection = nullptr;
  GVariant* reply = nullptr;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;

  ~Attempt() {
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    if (error) g_error_free(error);
    if (connection) {
      // The lock is the descriptor, not the connection: the bus link is not kept.
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_object_unref(cancellable);
  }
};

class LogindInhibitor final : public SleepInhibitor {
 public:
  explicit LogindInhibitor(std::chrono::milliseconds deadline) : deadline_(deadline) {}
  ~LogindInhibitor() override { release(); }

  bool hold() override {
    failure_.clear();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
      failure_ = std::string("the system bus has no address: ") + error->message;
      g_error_free(error);
      return false;
    }
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
      Attempt attempt;
      GSource* timer = g_timeout_source_new(static_cast<guint>(deadline_.count()));
      g_source_set_callback(
          timer,
          [](gpointer data) -> gboolean {
            auto* a = static_cast<Attempt*>(data);
            a->timed_out = true;
            g_cancellable_cancel(a->cancellable);
            return G_SOURCE_REMOVE;
          },
          &attempt, nullptr);
      g_source_attach(timer, context);
      run(attempt, address, context);
      g_source_destroy(timer);
      g_source_unref(timer);
      fd_ = take_descriptor(attempt);
    }
    g_main_context_pop_thread_default(context);
    // Whatever GIO still queued for this context (the close) is dispatched before it goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
    g_free(address);
    return fd_ >= 0;
  }

  void release() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string failure_text() const override { return failure_; }

 private:
  static void wait(Attempt& attempt, GMainContext* context) {
    while (!attempt.done) g_main_context_iteration(context, TRUE);
    attempt.done = false;
  }

  void run(Attempt& attempt, const gchar* address, GMainContext* context) {
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, attempt.cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Attempt*>(data);
          a->connection = g_dbus_connection_new_for_address_finish(result, &a->error);
          a->done = true;
        },
        &attempt);
    wait(attempt, context);
    if (!attempt.connection) return;
    g_dbus_connection_call_with_unix_fd_list(
        attempt.connection, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Quorval", "Device tasks are running", "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(deadline_.count()), nullptr, attempt.cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Attempt*>(data);
          a->reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &a->fds, result,
                                                                     &a->error);
          a->done = true;
        },
        &attempt);
    wait(attempt, context);
  }

  // The lock's descriptor (close-on-exec, so no child the program starts keeps the lock), or -1 with
  // the failure's sentence set.
  int take_descriptor(Attempt& attempt) {
    const bool timeout = attempt.timed_out || (attempt.error && g_error_matches(attempt.error, G_IO_ERROR,
                                                                                 G_IO_ERROR_TIMED_OUT));
    if (timeout) {
      failure_ = std::string(attempt.connection ? "the login manager" : "the system bus") +
                 " did not answer within " + deadline_words(deadline_);
      return -1;
    }
    if (!attempt.connection) {
      failure_ = std::string("the system bus could not be reached: ") + attempt.error->message;
      return -1;
    }
    if (!attempt.reply) {
      g_dbus_error_strip_remote_error(attempt.error);
      failure_ = std::string("the login manager refused the sleep lock: ") + attempt.error->message;
      return -1;
    }
    gint32 index = -1;
    g_variant_get(attempt.reply, "(h)", &index);
    GError* error = nullptr;
    int fd = attempt.fds ? g_unix_fd_list_get(attempt.fds, index, &error) : -1;
    if (fd < 0) {
      failure_ = std::string("the login manager sent no lock: ") + (error ? error->message : "no descriptor");
      if (error) g_error_free(error);
    }
    return fd;
  }

  const std::chrono::milliseconds deadline_;
  int fd_ = -1;           // the held lock; touched only on the keep-awake thread
  std::string failure_;  // read by the slot after the thread that set it was joined
};

}  // namespace

std::shared_ptr<SleepInhibitor> make_logind_inhibitor(std::chrono::milliseconds deadline) {
  return std::make_shared<LogindInhibitor>(deadline);
}

}  // namespace quorval::worker
