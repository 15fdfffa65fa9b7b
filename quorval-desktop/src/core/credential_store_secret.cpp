// The Secret Service adapter: the one file that speaks libsecret.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/credential_store.h"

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

// The reads in flight, so that the program's exit does not wait for a keyring that does not answer.
std::mutex g_reads_mutex;
std::set<GCancellable*> g_reads;  // guarded by g_reads_mutex
int g_abandoned = 0;              // guarded by g_reads_mutex: reads end at once while above 0

// Cancels the libsecret call in flight when the time-out passes: a locked keyring may otherwise wait
// for a prompt that never comes.
class Deadline {
 public:
  enum class Kind { read, write };
  Deadline(int timeout_ms, Kind kind) : cancellable_(g_cancellable_new()), read_(kind == Kind::read) {
    if (read_) {
      std::lock_guard lock(g_reads_mutex);
      g_reads.insert(cancellable_);
      if (g_abandoned > 0) g_cancellable_cancel(cancellable_);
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
    if (read_) {
      std::lock_guard lock(g_reads_mutex);
      g_reads.erase(cancellable_);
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

AbandonedCredentialReads::AbandonedCredentialReads() {
  std::lock_guard lock(g_reads_mutex);
  ++g_abandoned;
  for (auto* c : g_reads) g_cancellable_cancel(c);
}

AbandonedCredentialReads::~AbandonedCredentialReads() {
  std::lock_guard lock(g_reads_mutex);
  --g_abandoned;
}

std::shared_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options) {
  return std::make_shared<SecretServiceStore>(options);
}

}  // namespace quorval::core
