// The database files' private rules on Windows: no reparse point (symbolic link or junction) is
// opened in the file's place, and each file present gets an access list of this user alone, owned by
// this user and taking no inherited entries, as mode 0600 does on Linux.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/sqlite_files.h"
#include "core/windows_text.h"

namespace quorval::core {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

std::string utf8_of(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// This process's user as a SID string.
std::optional<std::wstring> user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  const BOOL ok = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return std::nullopt;
  std::unique_ptr<void, LocalFreer> held(text);
  return std::wstring(text);
}

// Opens `path` itself (never what a reparse point there leads to), made when `create`, and leaves it
// this user's alone. A missing file with `create` false counts as done.
std::expected<void, SqliteError> make_private(const std::filesystem::path& path, bool create,
                                              const std::wstring& sid) {
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, "cannot make " + utf8_of(path) + " private: " +
                                                            windows::error_text(::GetLastError())});
  std::unique_ptr<void, LocalFreer> held(sd);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                                  create ? OPEN_ALWAYS : OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    if (!create && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) return {};
    return std::unexpected(
        SqliteError{SQLITE_CANTOPEN, "cannot open " + utf8_of(path) + ": " + windows::error_text(code)});
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info))
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, "cannot make " + utf8_of(path) + " private"});
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(
        SqliteError{SQLITE_CANTOPEN_SYMLINK, utf8_of(path) + " is a link; it was not followed"});
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, "cannot make " + utf8_of(path) + " private"});
  // A file that was there already keeps no access list of its own: it is set to ours.
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
      ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        dacl, nullptr) != ERROR_SUCCESS)
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, "cannot make " + utf8_of(path) + " private"});
  return {};
}

}  // namespace

std::expected<void, SqliteError> prepare_private_files(const std::filesystem::path& path) {
  const auto sid = user_sid();
  if (!sid) return std::unexpected(SqliteError{SQLITE_CANTOPEN, "cannot make " + utf8_of(path) + " private"});
  for (const wchar_t* suffix : {L"-wal", L"-shm", L"-journal"}) {
    auto side = path;
    side += suffix;
    if (auto made = make_private(side, false, *sid); !made) return made;
  }
  return make_private(path, true, *sid);
}

}  // namespace quorval::core
