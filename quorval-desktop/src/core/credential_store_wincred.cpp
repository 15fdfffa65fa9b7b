// The Windows Credential Manager adapter: the one file that speaks wincred.
#include <windows.h>
#include <wincred.h>

#include <string>
#include <vector>

#include "core/credential_store.h"
#include "core/windows_text.h"

namespace quorval::core {

namespace {

void escape_into(std::string& out, std::string_view part) {
  for (char c : part) {
    if (c == '%')
      out += "%25";
    else if (c == ':')
      out += "%3A";
    else
      out += c;
  }
}

CredentialError system_error(DWORD code) {
  // No store for this logon session (a service account, a session being torn down): not reachable.
  const auto kind = code == ERROR_NO_SUCH_LOGON_SESSION ? CredentialError::Kind::unavailable
                                                        : CredentialError::Kind::failed;
  return CredentialError{kind, "Credential Manager: " + windows::error_text(code)};
}

std::unexpected<CredentialError> failed(std::string text) {
  return std::unexpected(CredentialError{CredentialError::Kind::failed, "Credential Manager: " + std::move(text)});
}

struct Freed {
  void operator()(CREDENTIALW* c) const { ::CredFree(c); }
};

// The entry as stored: the secret, nullopt when there is none, or the error.
std::expected<std::optional<std::string>, CredentialError> read_entry(const std::wstring& target) {
  CREDENTIALW* found = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
    return std::unexpected(system_error(code));
  }
  std::unique_ptr<CREDENTIALW, Freed> held(found);
  const auto* bytes = reinterpret_cast<const char*>(found->CredentialBlob);
  return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? found->CredentialBlobSize : 0));
}

class WindowsCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                                 std::string_view account) override {
    auto target = target_of(service, account);
    if (!target) return std::unexpected(target.error());
    return read_entry(*target);
  }

  std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
    auto target = target_of(service, account);
    if (!target) return std::unexpected(target.error());
    auto user = windows::to_wide(account);
    if (!user) return failed("the account name is not valid UTF-8");
    // Refused before the call: the system's own answer to an oversized secret is a bare
    // "invalid parameter".
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
      return failed("the secret is longer than the " + std::to_string(CRED_MAX_CREDENTIAL_BLOB_SIZE) +
                    " bytes an entry holds");
    std::vector<BYTE> blob(secret.begin(), secret.end());
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.UserName = user->data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    // This computer only: the device credential and the sealing key never roam to another one.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL ok = ::CredWriteW(&credential, 0);
    const DWORD code = ok ? 0 : ::GetLastError();
    ::SecureZeroMemory(blob.data(), blob.size());
    if (!ok) return std::unexpected(system_error(code));
    // Written only when it reads back as given.
    auto back = read_entry(*target);
    if (!back) return std::unexpected(back.error());
    if (!back->has_value() || **back != secret) return failed("the entry did not read back as written");
    return {};
  }

  std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) override {
    auto target = target_of(service, account);
    if (!target) return std::unexpected(target.error());
    if (!::CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_NOT_FOUND) return std::unexpected(system_error(code));
    }
    // Deleted only when a lookup no longer finds it.
    auto left = read_entry(*target);
    if (!left) return std::unexpected(left.error());
    if (left->has_value()) return failed("the entry is still there after its removal");
    return {};
  }

 private:
  static std::expected<std::wstring, CredentialError> target_of(std::string_view service, std::string_view account) {
    auto wide = windows::to_wide(windows_credential_target(service, account));
    if (!wide) return failed("the service or account name is not valid UTF-8");
    if (wide->size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) return failed("the service and account names are too long");
    return std::move(*wide);
  }
};

}  // namespace

std::string windows_credential_target(std::string_view service, std::string_view account) {
  std::string out;
  escape_into(out, service);
  out += ':';
  escape_into(out, account);
  return out;
}

std::shared_ptr<CredentialStore> make_windows_credential_store() {
  return std::make_shared<WindowsCredentialStore>();
}

// Credential Manager answers locally and never waits on the user: no call is left to cut short.
CredentialCallsAtExit::CredentialCallsAtExit(std::chrono::milliseconds write_grace) {
  (void)write_grace;
}
CredentialCallsAtExit::~CredentialCallsAtExit() = default;

}  // namespace quorval::core
