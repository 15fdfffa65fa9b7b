#include "worker/device_credential.h"

#include <type_traits>

#include "core/json_record.h"
#include "worker/service_address.h"

namespace quorval::worker {
namespace {

struct StoredForm {
  std::string base_url;
  std::string device_id;
  std::string user_id;
  std::string token;
};

auto describe_json(std::type_identity<StoredForm>) {
  using namespace core;
  return json_record<StoredForm>("Stored", required_field("base_url", &StoredForm::base_url),
                                 required_field("device_id", &StoredForm::device_id),
                                 required_field("user_id", &StoredForm::user_id),
                                 required_field("token", &StoredForm::token));
}

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

std::string store_text(const core::CredentialError& e, std::string_view failed_prefix) {
  // A locked keyring (its prompt unanswered) is waited for, whatever the call: device work resumes by
  // itself once it opens.
  if (e.kind == core::CredentialError::Kind::locked) return std::string(kKeyringLocked);
  if (e.kind == core::CredentialError::Kind::unavailable)
    return std::string(kNoKeyring) + " (" + e.message + ").";
  return std::string(failed_prefix) + e.message;
}

}  // namespace

Stored to_link_credential(const DeviceCredential& c) {
  return Stored{c.base, c.device_id, c.token};
}

std::expected<std::string, std::string> check_device_token(std::string_view token) {
  auto bad = [] { return std::unexpected(std::string(kTokenInvalid)); };
  if (!token.starts_with(kDeviceTokenPrefix)) return bad();
  auto rest = token.substr(kDeviceTokenPrefix.size());
  if (rest.empty() || rest.front() != '_') return bad();
  rest.remove_prefix(1);
  auto end = rest.find('_');
  if (end == std::string_view::npos || end < 2 || end > 3) return bad();
  for (char c : rest.substr(0, end)) {
    if (c < 'A' || c > 'Z') return bad();
  }
  auto tail = rest.substr(end + 1);
  if (tail.size() != 43) return bad();
  for (char c : tail) {
    if (!is_id_char(c)) return bad();
  }
  return std::string(token);
}

std::expected<DeviceCredential, std::string> check_device_registration(std::string_view base_address,
                                                                       std::string_view device_id,
                                                                       std::string_view token,
                                                                       std::string_view user_id,
                                                                       bool allow_local_dev) {
  if (!valid_id(device_id) || !valid_id(user_id)) return std::unexpected(std::string(kRegistrationInvalid));
  auto base = check_server_address(base_address, allow_local_dev);
  if (!base) return std::unexpected(base.error());
  auto checked = check_device_token(token);
  if (!checked) return std::unexpected(checked.error());
  return DeviceCredential{std::move(*base), std::string(device_id), std::string(user_id),
                          std::move(*checked)};
}

std::expected<std::string, std::string> stored_credential_text(const DeviceCredential& c) {
  auto text = core::write_json(StoredForm{c.base.href(), c.device_id, c.user_id, c.token});
  if (!text) return std::unexpected("Could not store the device credential");
  return std::move(*text);
}

std::string registered_elsewhere_text(std::string_view other_origin) {
  return "Device work is off: this computer was registered with another service (" +
         std::string(other_origin) + "). Sign in again to register it here.";
}

std::expected<std::optional<DeviceCredential>, std::string>
KeystoreCredentialStore::read_device_credential() {
  auto secret = store_->get(kDeviceCredentialService, kDeviceCredentialAccount);
  // A locked keyring may hold the credential: device work waits for it, saying so.
  if (!secret) return std::unexpected(store_text(secret.error(), "failed to read the device credential: "));
  if (!*secret) return std::optional<DeviceCredential>{};
  auto stored = core::read_json_text<StoredForm>(**secret);
  if (!stored) return std::unexpected(std::string(kStoredCredentialUnreadable));
  // Checked before the address rule: a stand-in's loopback credential read by a program at the
  // built-in address would otherwise say only that the address is not allowed.
  if (service_origin_) {
    if (auto base = core::Url::parse(stored->base_url);
        base && base->has_host() && base->origin() != *service_origin_)
      return std::unexpected(registered_elsewhere_text(base->origin()));
  }
  auto credential = check_device_registration(stored->base_url, stored->device_id, stored->token,
                                              stored->user_id, allow_local_dev_);
  if (!credential) return std::unexpected(credential.error());
  return std::optional<DeviceCredential>(std::move(*credential));
}

std::expected<void, std::string> KeystoreCredentialStore::store_device_credential(const DeviceCredential& c) {
  auto text = stored_credential_text(c);
  if (!text) return std::unexpected(text.error());
  auto r = store_->set(kDeviceCredentialService, kDeviceCredentialAccount, *text);
  if (!r) return std::unexpected(store_text(r.error(), "failed to store the device credential: "));
  return {};
}

std::expected<void, std::string> KeystoreCredentialStore::delete_device_credential() {
  auto r = store_->remove(kDeviceCredentialService, kDeviceCredentialAccount);
  if (!r) return std::unexpected(store_text(r.error(), "failed to remove the device credential: "));
  return {};
}

}  // namespace quorval::worker

namespace quorval::worker {

std::shared_ptr<void> KeystoreCredentialStore::watch_keyring(std::function<void()> changed) {
  return store_->watch_changes(std::move(changed));
}

}  // namespace quorval::worker
