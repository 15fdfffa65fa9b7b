#pragma once

// The OS credential store, by service and account. Secrets pass through this interface only; they
// are never logged and never written to a plain file.
//
// The operations block (D-Bus round trips, possibly a keyring prompt): call them on the blocking
// pool. Implementations are safe to call from several threads at once.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorval::core {

struct CredentialError {
  enum class Kind {
    unavailable,  // the store cannot be reached, or did not answer within its deadline
    locked,       // the entry may be there but the keyring is locked (an unlock prompt went unanswered)
    failed,       // the store was reached but the operation failed
  };
  Kind kind;
  std::string message;  // the store's own text, passed on unchanged by callers after their prefix
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // One of three answers: the secret (present); nullopt (absent for certain: the store was searched,
  // locked items included, and holds no such entry); or an error (locked, unreachable, failed), which
  // says nothing about whether the entry exists.
  virtual std::expected<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                                         std::string_view account) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                                   std::string_view secret) = 0;
  // Deletes the entry; a missing entry counts as deleted. Success only when a lookup after the deletion
  // no longer finds it (an entry in a locked keyring is not deleted: that is the "locked" error).
  virtual std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) = 0;

  // `changed` is called, on any thread, whenever a call may now answer otherwise than before: the
  // keyring was unlocked or locked, a prompt ended, or its daemon came or went. It is called for as
  // long as the returned handle lives; it must not block. A store that never changes returns null.
  virtual std::shared_ptr<void> watch_changes(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
};

// The Secret Service (libsecret) store of the session bus; every call answers within `timeout_ms`.
// Each call makes its own connection object, so a keyring daemon that died and came back is reached
// again. No thread ever waits inside a call that may bring up a prompt: an unlock (or the creation of
// a missing default keyring) is asked for once on the store's own GLib thread, a call waits for it at
// most until its deadline and then answers "locked", and the prompt stays up for the user. Until that
// prompt ends, later calls ask for no other one. `watch_changes` reports the prompt's end, the
// collection's Locked property changing and the daemon coming back.
struct SecretServiceOptions {
  int timeout_ms = 30'000;
};
std::shared_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options = {});

// Windows Credential Manager (credential_store_wincred.cpp): one generic credential of this user per
// (service, account), kept on this computer only (never roaming), its secret the UTF-8 bytes as given.
// The target name is "<service>:<account>" with '%' and ':' in either written as %25 and %3A, so no
// two pairs share an entry. Credential Manager answers locally and never prompts, so every call is
// short; "locked" is never answered, "unavailable" when the user's logon session has no store.
// A write or removal succeeds only once a read afterwards finds exactly what it was meant to leave.
std::shared_ptr<CredentialStore> make_windows_credential_store();
// The target name of an entry (see above).
std::string windows_credential_target(std::string_view service, std::string_view account);

// For the program's exit, which must end within 2 s whatever a credential call is doing: while one
// lives, Secret Service reads in flight and any that start end at once with an error (nobody waits
// for their answer now). Writes and removals get `write_grace` to finish, so an ordinary exit never
// drops a secret being saved; after it they end too, and each call's outcome is logged.
class CredentialCallsAtExit {
 public:
  explicit CredentialCallsAtExit(std::chrono::milliseconds write_grace = std::chrono::milliseconds(1000));
  ~CredentialCallsAtExit();
  CredentialCallsAtExit(const CredentialCallsAtExit&) = delete;
  CredentialCallsAtExit& operator=(const CredentialCallsAtExit&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_
  std::thread grace_;
};

}  // namespace quorval::core
