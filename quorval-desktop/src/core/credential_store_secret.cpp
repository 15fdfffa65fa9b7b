// The Secret Service adapter: the one file that speaks libsecret.
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/credential_store.h"
#include "core/logging.h"
#include "core/thread_name.h"

namespace quorval::core {

namespace {

// GLib 2.74 deadlocks when two threads first meet a GIO type at once (one registering
// GDBusConnection's interfaces under the type lock while another, refing a class that needs it,
// waits in its once-guard holding what the first needs): seen as a start-up that never ended with
// the keyring's thread and the blocking pool each in g_dbus_connection_get_type. The types the
// store's threads use are registered and their classes made once, before those threads exist.
void register_gio_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (GType type : {G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY, SECRET_TYPE_SERVICE, SECRET_TYPE_COLLECTION,
                       SECRET_TYPE_ITEM, SECRET_TYPE_PROMPT})
      g_type_class_unref(g_type_class_ref(type));
  });
}

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "ai.quorval.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

auto log() {
  return logger("quorval_desktop_lib::core::credential_store");
}

// The calls in flight, so that the program's exit does not wait for a keyring that does not answer.
std::mutex g_calls_mutex;
std::set<GCancellable*> g_reads;   // guarded by g_calls_mutex
std::set<GCancellable*> g_writes;  // guarded by g_calls_mutex
int g_exiting = 0;                 // guarded by g_calls_mutex: reads end at once while above 0
bool g_writes_given_up = false;    // guarded by g_calls_mutex: writes end at once too

// Cancels the libsecret call in flight when the time-out passes: a locked keyring may otherwise wait
// for a prompt that never comes.
class Deadline {
 public:
  enum class Kind { read, write };
  Deadline(int timeout_ms, Kind kind) : cancellable_(g_cancellable_new()), read_(kind == Kind::read) {
    {
      std::lock_guard lock(g_calls_mutex);
      (read_ ? g_reads : g_writes).insert(cancellable_);
      if ((read_ && g_exiting > 0) || (!read_ && g_writes_given_up)) g_cancellable_cancel(cancellable_);
    }
    watchdog_ = std::thread([this, timeout_ms] {
      name_this_thread("quorval-keywait");
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(g_calls_mutex);
      (read_ ? g_reads : g_writes).erase(cancellable_);
      // The exit wants to know what became of each call it did not wait for.
      if (g_exiting > 0) {
        const bool cut = g_cancellable_is_cancelled(cancellable_);
        if (read_)
          log()->info("a keyring read in flight at exit was given up");
        else if (cut)
          log()->warn(
              "a keyring write in flight at exit got no answer and was given up; it may not be saved");
        else
          log()->info("a keyring write in flight at exit finished");
      }
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  const bool read_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_
  std::thread watchdog_;
};

constexpr char kSecretsName[] = "org.freedesktop.secrets";
constexpr char kSecretsPath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";

// The store's own GLib thread. The calls that may bring up a prompt (an unlock, the creation of a
// missing default keyring) run here asynchronously, and the bus is watched here for what may change a
// call's answer: the collection's Locked property, a prompt's end, the daemon coming or going. Nothing
// on this thread ever blocks, and no caller ever waits inside a call that prompts: libsecret's own
// prompt handling blocks its thread for as long as the prompt is up and misbehaves when cut short.
// Fields marked "loop thread" are touched on that thread only; the rest are guarded by mutex_.
class KeyringLoop {
 public:
  // Never destroyed: its thread may hold a prompt's answer until the program ends.
  static KeyringLoop& get() {
    static KeyringLoop* loop = new KeyringLoop();
    return *loop;
  }

  // Asks for the collection at `collection_path` to be unlocked, or with an empty path for a default
  // keyring to be made, unless a prompt asked for earlier is still up. Returns the count of prompts
  // ended so far, for wait_prompt_end.
  std::uint64_t request_unlock(std::string collection_path) {
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(mutex_);
      ticket = prompts_ended_;
      if (prompting_) return ticket;
      prompting_ = true;
    }
    invoke([this, path = std::move(collection_path)] { start_prompt(path); });
    return ticket;
  }

  // True once a prompt ended after `ticket` was taken; false when `cancel` was cancelled first (the
  // caller's deadline, or the program's exit).
  bool wait_prompt_end(std::uint64_t ticket, GCancellable* cancel) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (prompts_ended_ > ticket) return true;
      if (g_cancellable_is_cancelled(cancel)) return false;
      // A short slice: the deadline is a cancellable, not something this wait can be woken by.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  std::shared_ptr<void> subscribe(std::function<void()> changed) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++next_listener_;
      listeners_.emplace(id, std::move(changed));
    }
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
      std::lock_guard lock(mutex_);
      listeners_.erase(id);
    });
  }

 private:
  KeyringLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    register_gio_types();
    // Nothing here waits for the bus: a session bus that does not answer must not hold a caller.
    thread_ = std::thread([this] {
      name_this_thread("quorval-keyring");
      g_main_context_push_thread_default(context_);
      watch_bus();
      g_main_loop_run(loop_);
    });
    thread_.detach();
  }

  void invoke(std::function<void()> job) {
    auto* boxed = new std::function<void()>(std::move(job));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Loop thread: connects without waiting (a silent bus only leaves the watch unconnected).
  void watch_bus() {
    GError* error = nullptr;
    // A connection of its own: the shared one ends the process when the bus goes away.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      log()->warn("the keyring cannot be watched: {}", error && error->message ? error->message : "no bus");
      if (error) g_error_free(error);
      return;
    }
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer self) {
          GError* failed = nullptr;
          GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &failed);
          if (!bus) {
            log()->warn("the keyring cannot be watched: {}",
                        failed && failed->message ? failed->message : "no bus");
            if (failed) g_error_free(failed);
            return;
          }
          g_dbus_connection_set_exit_on_close(bus, FALSE);
          static_cast<KeyringLoop*>(self)->subscribe_signals(bus);
        },
        this);
    g_free(address);
  }

  // Loop thread.
  void subscribe_signals(GDBusConnection* bus) {
    bus_ = bus;
    auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer self) {
      auto* loop = static_cast<KeyringLoop*>(self);
      // The daemon that showed a prompt is gone: its prompt ended with it.
      if (std::string_view(member) == "NameOwnerChanged") {
        const gchar* old_owner = nullptr;
        g_variant_get_child(parameters, 1, "&s", &old_owner);
        if (old_owner && *old_owner) loop->end_prompt();
      }
      loop->changed();
    };
    g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", kSecretsName,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // The collection's Locked property, as the service announces it.
    g_dbus_connection_signal_subscribe(bus_, kSecretsName, "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_signal, this, nullptr);
    for (const char* member : {"CollectionChanged", "CollectionCreated"})
      g_dbus_connection_signal_subscribe(bus_, kSecretsName, kServiceInterface, member, kSecretsPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  }

  // Loop thread: Unlock (or CreateCollection), then the prompt it hands back, left to the user.
  void start_prompt(const std::string& collection_path) {
    if (!bus_) {
      end_prompt();
      return;
    }
    GVariant* args = nullptr;
    const char* method = nullptr;
    if (collection_path.empty()) {
      method = "CreateCollection";
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                            g_variant_new_string("Default keyring"));
      args = g_variant_new("(a{sv}s)", &props, "default");
    } else {
      method = "Unlock";
      GVariantBuilder paths;
      g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
      g_variant_builder_add(&paths, "o", collection_path.c_str());
      args = g_variant_new("(ao)", &paths);
    }
    g_dbus_connection_call(
        bus_, kSecretsName, kSecretsPath, kServiceInterface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        25000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          auto* loop = static_cast<KeyringLoop*>(self);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (!reply) {
            log()->info("the keyring's unlock was not asked for: {}",
                        error && error->message ? error->message : "no answer");
            if (error) g_error_free(error);
            loop->end_prompt();
            return;
          }
          // Both methods answer (something, prompt path); "/" means no prompt was needed.
          GVariant* prompt_v = g_variant_get_child_value(reply, 1);
          std::string prompt = g_variant_get_string(prompt_v, nullptr);
          g_variant_unref(prompt_v);
          g_variant_unref(reply);
          if (prompt == "/") {
            loop->end_prompt();
            return;
          }
          loop->show_prompt(prompt);
        },
        this);
  }

  // Loop thread.
  void show_prompt(const std::string& prompt) {
    prompt_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kSecretsName, kPromptInterface, "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer self) {
          static_cast<KeyringLoop*>(self)->end_prompt();
          static_cast<KeyringLoop*>(self)->changed();
        },
        this, nullptr);
    g_dbus_connection_call(
        bus_, kSecretsName, prompt.c_str(), kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            return;  // up for the user now; its Completed signal ends it
          }
          log()->info("the keyring's prompt could not be shown: {}",
                      error && error->message ? error->message : "no answer");
          if (error) g_error_free(error);
          static_cast<KeyringLoop*>(self)->end_prompt();
        },
        this);
  }

  // Loop thread.
  void end_prompt() {
    if (prompt_subscription_ != 0) {
      g_dbus_connection_signal_unsubscribe(bus_, prompt_subscription_);
      prompt_subscription_ = 0;
    }
    {
      std::lock_guard lock(mutex_);
      if (!prompting_) return;
      prompting_ = false;
      ++prompts_ended_;
    }
    cv_.notify_all();
  }

  void changed() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, f] : listeners_) listeners.push_back(f);
    }
    for (const auto& f : listeners) f();
  }

  GMainContext* const context_;
  GMainLoop* const loop_;
  std::thread thread_;
  GDBusConnection* bus_ = nullptr;  // loop thread
  guint prompt_subscription_ = 0;   // loop thread

  std::mutex mutex_;
  std::condition_variable cv_;
  bool prompting_ = false;           // guarded by mutex_: an unlock asked for whose prompt has not ended
  std::uint64_t prompts_ended_ = 0;  // guarded by mutex_
  std::uint64_t next_listener_ = 0;  // guarded by mutex_
  std::map<std::uint64_t, std::function<void()>> listeners_;  // guarded by mutex_
};

CredentialError take_error(GError* error, CredentialError::Kind kind) {
  // A D-Bus failure (no bus, nobody owns the Secret Service name) means the store cannot be reached.
  if (error && error->domain == G_DBUS_ERROR) kind = CredentialError::Kind::unavailable;
  if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    kind = CredentialError::Kind::locked;
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  // A keyring that does not answer in time is as good as absent for this call; the next one may reach it.
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    text = "the Secret Service did not answer in time";
    kind = CredentialError::Kind::unavailable;
  }
  if (error) g_error_free(error);
  return CredentialError{kind, std::move(text)};
}

template <typename T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref<SecretService>>;

// The items of one search; each holds a reference.
class Items {
 public:
  explicit Items(GList* list = nullptr) : list_(list) {}
  Items(Items&& o) noexcept : list_(std::exchange(o.list_, nullptr)) {}
  Items& operator=(Items&& o) noexcept {
    std::swap(list_, o.list_);
    return *this;
  }
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list_, g_object_unref); }
  GList* list() const { return list_; }
  bool empty() const { return list_ == nullptr; }
  SecretItem* first() const { return SECRET_ITEM(list_->data); }
  bool any_locked() const {
    for (GList* l = list_; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    return false;
  }

 private:
  GList* list_;
};

constexpr std::string_view kLockedText = "the keyring is locked";

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretServiceOptions options) : options_(options) {}

  std::expected<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                                 std::string_view account) override {
    Deadline deadline(options_.timeout_ms, Deadline::Kind::read);
    auto svc = connect(deadline);
    if (!svc) return std::unexpected(svc.error());
    auto items = unlocked_items(svc->get(), service, account, deadline);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return std::optional<std::string>();
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(items->first(), deadline.get(), &error))
      return std::unexpected(take_error(error, CredentialError::Kind::failed));
    SecretValue* value = secret_item_get_secret(items->first());
    if (!value)
      return std::unexpected(CredentialError{CredentialError::Kind::locked, std::string(kLockedText)});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
    Deadline deadline(options_.timeout_ms, Deadline::Kind::write);
    auto svc = connect(deadline);
    if (!svc) return std::unexpected(svc.error());
    std::string s(service), a(account);
    // Stored only into an open collection: libsecret's store would otherwise bring up the unlock (or
    // the new keyring's) prompt inside this call and hold the thread for as long as it is up.
    if (auto open = open_default_collection(svc->get(), deadline); !open)
      return std::unexpected(open.error());
    std::string label = "Quorval " + s + " " + a;
    GHashTable* attributes = attributes_of(s, a);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok =
        secret_service_store_sync(svc->get(), credential_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, deadline.get(), &error);
    // libsecret keeps its copy of the secret in memory it wipes itself.
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (!ok || error) return std::unexpected(take_error(error, CredentialError::Kind::failed));
    return {};
  }

  std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) override {
    Deadline deadline(options_.timeout_ms, Deadline::Kind::write);
    auto svc = connect(deadline);
    if (!svc) return std::unexpected(svc.error());
    auto items = unlocked_items(svc->get(), service, account, deadline);
    if (!items) return std::unexpected(items.error());
    for (GList* l = items->list(); l; l = l->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), deadline.get(), &error))
        return std::unexpected(take_error(error, CredentialError::Kind::failed));
    }
    // A removal is done only when a lookup no longer finds the entry.
    auto left = search(svc->get(), service, account, deadline);
    if (!left) return std::unexpected(left.error());
    if (!left->empty())
      return std::unexpected(
          CredentialError{left->any_locked() ? CredentialError::Kind::locked : CredentialError::Kind::failed,
                          "the entry is still in the keyring after its removal"});
    return {};
  }

 private:
  // A new connection object for every call: one that died with its keyring daemon is never reused.
  std::expected<ServicePtr, CredentialError> connect(const Deadline& deadline) {
    GError* error = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, deadline.get(), &error);
    if (!service) return std::unexpected(take_error(error, CredentialError::Kind::unavailable));
    if (error) g_error_free(error);
    return ServicePtr(service);
  }

  static GHashTable* attributes_of(const std::string& service, const std::string& account) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(attributes, const_cast<char*>("service"), g_strdup(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), g_strdup(account.c_str()));
    return attributes;
  }

  // Every matching item, locked ones included: the item API tells a locked entry from a missing one,
  // which the simple lookup does not.
  std::expected<Items, CredentialError> search(SecretService* svc, std::string_view service,
                                               std::string_view account, const Deadline& deadline) {
    std::string s(service), a(account);
    GHashTable* attributes = attributes_of(s, a);
    GError* error = nullptr;
    GList* found = secret_service_search_sync(svc, credential_schema(), attributes, SECRET_SEARCH_ALL,
                                              deadline.get(), &error);
    g_hash_table_unref(attributes);
    Items items(found);
    if (error) return std::unexpected(take_error(error, CredentialError::Kind::failed));
    return items;
  }

  // The matching items once none is locked. A locked one's collection is asked to unlock (one prompt
  // at a time, on the keyring's own thread); this call waits for the prompt until its deadline and
  // then answers "locked", leaving the prompt up.
  std::expected<Items, CredentialError> unlocked_items(SecretService* svc, std::string_view service,
                                                       std::string_view account, const Deadline& deadline) {
    auto items = search(svc, service, account, deadline);
    if (!items || !items->any_locked()) return items;
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(items->first()));
    for (GList* l = items->list(); l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) {
        path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
        break;
      }
    }
    if (!wait_for_unlock(path.substr(0, path.rfind('/')), deadline)) return locked_error();
    items = search(svc, service, account, deadline);
    // The deadline, hit while the collection was last seen locked, is "locked".
    if (!items && g_cancellable_is_cancelled(deadline.get())) return locked_error();
    if (!items) return items;
    if (items->any_locked()) return locked_error();
    return items;
  }

  // The default collection, unlocked: an unlock (or, with none, a new keyring) is asked for as above.
  std::expected<void, CredentialError> open_default_collection(SecretService* svc, const Deadline& deadline) {
    for (int round = 0; round < 2; ++round) {
      GError* error = nullptr;
      SecretCollection* collection = secret_collection_for_alias_sync(
          svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &error);
      if (error) {
        if (collection) g_object_unref(collection);
        // The deadline, hit after the collection was seen locked, is "locked".
        if (round == 1 && g_cancellable_is_cancelled(deadline.get())) {
          g_error_free(error);
          return locked_error();
        }
        return std::unexpected(take_error(error, CredentialError::Kind::failed));
      }
      std::string path;
      bool locked = true;
      if (collection) {
        path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
        locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
      }
      if (!locked) return {};
      // The second look follows a prompt that ended: still locked means it was dismissed.
      if (round == 1 || !wait_for_unlock(path, deadline)) break;
    }
    return locked_error();
  }

  static bool wait_for_unlock(std::string collection_path, const Deadline& deadline) {
    auto& loop = KeyringLoop::get();
    const auto ticket = loop.request_unlock(std::move(collection_path));
    return loop.wait_prompt_end(ticket, deadline.get());
  }

  static std::unexpected<CredentialError> locked_error() {
    return std::unexpected(CredentialError{CredentialError::Kind::locked, std::string(kLockedText)});
  }

 public:
  std::shared_ptr<void> watch_changes(std::function<void()> changed) override {
    return KeyringLoop::get().subscribe(std::move(changed));
  }

 private:
  const SecretServiceOptions options_;
};

}  // namespace

CredentialCallsAtExit::CredentialCallsAtExit(std::chrono::milliseconds write_grace) {
  {
    std::lock_guard lock(g_calls_mutex);
    ++g_exiting;
    for (auto* c : g_reads) g_cancellable_cancel(c);
    if (!g_writes.empty())
      log()->info("waiting up to {} ms for {} keyring write(s) at exit", write_grace.count(),
                  g_writes.size());
  }
  // A write is given its grace to finish, so that an ordinary exit never drops a secret being saved;
  // after it the exit goes on, keyring or not.
  grace_ = std::thread([this, write_grace] {
    name_this_thread("quorval-keyexit");
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, write_grace, [this] { return done_; })) return;
    std::lock_guard calls(g_calls_mutex);
    g_writes_given_up = true;
    for (auto* c : g_writes) g_cancellable_cancel(c);
  });
}

CredentialCallsAtExit::~CredentialCallsAtExit() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  grace_.join();
  std::lock_guard lock(g_calls_mutex);
  if (--g_exiting == 0) g_writes_given_up = false;
}

std::shared_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options) {
  register_gio_types();
  return std::make_shared<SecretServiceStore>(options);
}

}  // namespace quorval::core
