// The Secret Service adapter: the one file that speaks libsecret.
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/credential_store.h"
#include "core/logging.h"
#include "core/thread_name.h"

namespace quorval::core {

namespace {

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
    // A locked collection is asked to unlock once; after an unanswered prompt the answer is "locked".
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        svc->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &error);
    if (error) return std::unexpected(take_error(error, CredentialError::Kind::failed));
    if (collection) {
      const bool locked = secret_collection_get_locked(collection);
      g_object_unref(collection);
      if (locked && prompted_.exchange(true))
        return std::unexpected(CredentialError{CredentialError::Kind::locked, std::string(kLockedText)});
      if (!locked) prompted_.store(false);
    }
    std::string label = "Quorval " + s + " " + a;
    GHashTable* attributes = attributes_of(s, a);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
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

  // The matching items once none is locked; a locked one is asked to unlock once (the prompt within this
  // call's deadline), and stays "locked" when the prompt was not answered.
  std::expected<Items, CredentialError> unlocked_items(SecretService* svc, std::string_view service,
                                                       std::string_view account, const Deadline& deadline) {
    auto items = search(svc, service, account, deadline);
    if (!items || !items->any_locked()) {
      if (items) prompted_.store(false);
      return items;
    }
    if (prompted_.exchange(true))
      return std::unexpected(CredentialError{CredentialError::Kind::locked, std::string(kLockedText)});
    GError* error = nullptr;
    secret_service_unlock_sync(svc, items->list(), deadline.get(), nullptr, &error);
    if (error) {
      const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (timed_out) return std::unexpected(take_error(error, CredentialError::Kind::unavailable));
      g_error_free(error);
    }
    items = search(svc, service, account, deadline);
    if (!items) return items;
    if (items->any_locked())
      return std::unexpected(CredentialError{CredentialError::Kind::locked, std::string(kLockedText)});
    prompted_.store(false);
    return items;
  }

  const SecretServiceOptions options_;
  // Whether a prompt was shown for a locked keyring and not answered yet: one prompt, not one per call.
  std::atomic<bool> prompted_{false};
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
  return std::make_shared<SecretServiceStore>(options);
}

}  // namespace quorval::core
