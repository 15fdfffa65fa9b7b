#pragma once

// The device credential: the service's base address, the device's and the user's ids and the device
// token. Checked once when the interface hands it over, kept in memory as an immutable shared value
// and stored in the OS credential store (service "quorval-device", account "device-credential") as
// compact JSON, so the next start signs in by itself.
//
// The store operations block on the operating system: run them on the blocking pool. They hold no
// lock of their own and never change the worker.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/credential_store.h"
#include "core/url.h"
#include "worker/link_types.h"

namespace quorval::worker {

struct DeviceCredential {
  core::Url base;  // as check_server_address returned it: the root path
  std::string device_id;
  std::string user_id;
  std::string token;
};

// The link's own view of the credential.
Stored to_link_credential(const DeviceCredential& credential);

inline constexpr std::string_view kDeviceCredentialService = "quorval-device";
inline constexpr std::string_view kDeviceCredentialAccount = "device-credential";
// The service's fixed prefix of its device tokens.
inline constexpr std::string_view kDeviceTokenPrefix = "qvd1";

inline constexpr std::string_view kRegistrationInvalid = "The device registration is not valid.";
inline constexpr std::string_view kTokenInvalid = "The device token is not valid.";
// Why device work is off on a computer without a keyring (no Secret Service), with the store's text
// after it in brackets.
inline constexpr std::string_view kNoKeyring =
    "Device work is off: no keyring is available on this computer to keep its device credential";
// Why device work waits: the keyring holding the credential or the records' key is locked. The work
// resumes by itself once it is unlocked.
inline constexpr std::string_view kKeyringLocked = "Unlock your keyring to resume device work.";
inline constexpr std::string_view kStoredCredentialUnreadable = "The stored device credential is unreadable";

// Why device work is off when the stored credential was registered with another service address
// than the one this program talks to (the other address's origin in the brackets).
std::string registered_elsewhere_text(std::string_view other_origin);

// A copy of the token, or kTokenInvalid.
std::expected<std::string, std::string> check_device_token(std::string_view token);

// Checks the ids, then the address (its refusal sentence unchanged), then the token.
std::expected<DeviceCredential, std::string> check_device_registration(std::string_view base_address,
                                                                       std::string_view device_id,
                                                                       std::string_view token,
                                                                       std::string_view user_id,
                                                                       bool allow_local_dev);

// The stored form ({"base_url","device_id","user_id","token"}, compact).
std::expected<std::string, std::string> stored_credential_text(const DeviceCredential& credential);

// The worker's only way to the stored credential.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // No credential, the credential, or one sentence.
  virtual std::expected<std::optional<DeviceCredential>, std::string> read_device_credential() = 0;
  virtual std::expected<void, std::string> store_device_credential(const DeviceCredential& credential) = 0;
  // A missing entry counts as deleted.
  virtual std::expected<void, std::string> delete_device_credential() = 0;
  // `changed` is called (on any thread, it must not block) whenever the keyring may now answer
  // otherwise: unlocked, locked, its prompt ended, its daemon back. Held while the handle lives.
  virtual std::shared_ptr<void> watch_keyring(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
};

// Over the OS credential store (or an in-memory one in tests).
class KeystoreCredentialStore final : public CredentialStore {
 public:
  // `allow_local_dev`: the program talks to a service on this computer, so a credential for a loopback
  // address is read back too. `service_origin`, when given, is the origin of the service this program
  // talks to: a credential registered at another one is not used, since its token means nothing here.
  explicit KeystoreCredentialStore(std::shared_ptr<core::CredentialStore> store, bool allow_local_dev = false,
                                   std::optional<std::string> service_origin = std::nullopt)
      : store_(std::move(store)),
        allow_local_dev_(allow_local_dev),
        service_origin_(std::move(service_origin)) {}
  std::expected<std::optional<DeviceCredential>, std::string> read_device_credential() override;
  std::expected<void, std::string> store_device_credential(const DeviceCredential& credential) override;
  std::expected<void, std::string> delete_device_credential() override;
  std::shared_ptr<void> watch_keyring(std::function<void()> changed) override;

 private:
  std::shared_ptr<core::CredentialStore> store_;
  bool allow_local_dev_;
  std::optional<std::string> service_origin_;
};

}  // namespace quorval::worker
