// The connection file on Windows: found under %LOCALAPPDATA%, trusted by its owner and access list.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winsock2.h>

#include <memory>
#include <quorval/bridge_files.hpp>

#include "settings.hpp"

namespace quorval::chrome_host {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// This process's user, copied out of its token.
std::unique_ptr<unsigned char[]> current_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto out = size > 0 ? std::make_unique<unsigned char[]>(size) : nullptr;
  if (out && !::GetTokenInformation(token, TokenUser, out.get(), size, &size)) out.reset();
  ::CloseHandle(token);
  return out;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  unsigned char buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

// Owned by this user, and its access list lets no one in but this user and those who can enter
// every file anyway (the system and the administrators), as mode 0600 in a 0700 folder does on
// Linux. An object without an access list is open to all.
bool is_private(HANDLE object, PSID me) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool ok = owner != nullptr && ::EqualSid(owner, me) && dacl != nullptr;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      ok = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // A denial only takes away; an entry that only passes on to children grants nothing here.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ok = false;  // a kind of grant this check does not read
      break;
    }
    PSID who = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    ok = ::EqualSid(who, me) || is_well_known(who, WinLocalSystemSid) ||
         is_well_known(who, WinBuiltinAdministratorsSid);
  }
  ::LocalFree(descriptor);
  return ok;
}

// What a handle is; false when it cannot be told.
bool attributes_of(HANDLE h, DWORD& attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  attributes = info.dwFileAttributes;
  return true;
}

}  // namespace

std::expected<std::filesystem::path, HostError> bridge_directory(const EnvLookup& env) {
  auto dir = bridge_files::local_app_data_bridge_directory(env);
  if (!dir) return std::unexpected(HostError::profile_unavailable);
  return *dir;
}

std::expected<std::string, HostError> read_connection_file(const std::filesystem::path& path) {
  const auto user = current_user();
  if (!user) return std::unexpected(HostError::connection_file_unreadable);
  PSID me = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;

  // The folder itself, never what a link or junction in its place points to. Held open without
  // sharing deletion, so it cannot be renamed or replaced while the file is opened inside it.
  const Handle folder(::CreateFileW(path.parent_path().c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) return std::unexpected(HostError::connection_file_unreadable);
  DWORD attributes = 0;
  if (!attributes_of(folder.get(), attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !is_private(folder.get(), me))
    return std::unexpected(HostError::connection_file_untrusted);

  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::unexpected(HostError::connection_file_unreadable);
  // A regular file on a disk: no link, no folder, no pipe or device put in its place.
  if (!attributes_of(file.get(), attributes) || ::GetFileType(file.get()) != FILE_TYPE_DISK ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      !is_private(file.get(), me))
    return std::unexpected(HostError::connection_file_untrusted);

  std::string bytes;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) ||
        bytes.size() + n > kMaxConnectionFileBytes)
      return std::unexpected(HostError::connection_file_unreadable);
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return bytes;
}

}  // namespace quorval::chrome_host
