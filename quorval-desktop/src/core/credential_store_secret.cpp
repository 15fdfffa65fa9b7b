// The Secret Service adapter: the one file that speaks libsecret.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/credential_store.h"
#include "core/logging.h"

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
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    text = "the Secret Service did not answer in time";
  if (error) g_error_free(error);
  return CredentialError{kind, std::move(text)};
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretServiceOptions options) : options_(options) {}

  std::expected<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                                 std::string_view account) override {
    Deadline deadline(options_.timeout_ms, Deadline::Kind::read);
    if (auto e = reach(deadline)) return std::unexpected(*e);
    std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(credential_schema(), deadline.get(), &error, "service",
                                                s.c_str(), "account", a.c_str(), static_cast<char*>(nullptr));
    if (error) return std::unexpected(take_error(error, CredentialError::Kind::failed));
    if (!secret) return std::optional<std::string>();
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
    Deadline deadline(options_.timeout_ms, Deadline::Kind::write);
    if (auto e = reach(deadline)) return std::unexpected(*e);
    std::string s(service), a(account), v(secret);
    std::string label = "Quorval " + s + " " + a;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             v.c_str(), deadline.get(), &error, "service", s.c_str(),
                                             "account", a.c_str(), static_cast<char*>(nullptr));
    // The copy of the secret is wiped before its memory is given back.
    std::fill(v.begin(), v.end(), '\0');
    if (!ok || error) return std::unexpected(take_error(error, CredentialError::Kind::failed));
    return {};
  }

  std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) override {
    Deadline deadline(options_.timeout_ms, Deadline::Kind::write);
    if (auto e = reach(deadline)) return std::unexpected(*e);
    std::string s(service), a(account);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete, which counts as deleted.
    secret_password_clear_sync(credential_schema(), deadline.get(), &error, "service", s.c_str(), "account",
                               a.c_str(), static_cast<char*>(nullptr));
    if (error) return std::unexpected(take_error(error, CredentialError::Kind::failed));
    return {};
  }

 private:
  // The service on the session bus; failing to reach it is "unavailable", not a failed operation.
  std::optional<CredentialError> reach(const Deadline& deadline) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.get(), &error);
    if (!service) return take_error(error, CredentialError::Kind::unavailable);
    g_object_unref(service);
    if (error) g_error_free(error);
    return std::nullopt;
  }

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
