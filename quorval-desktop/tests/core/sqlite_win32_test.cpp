// The database layer on Windows, against real files under Wine: a database with a name outside ASCII
// keeps its rows across a reopen, and every file of it present at the open is this user's alone. (A
// link in the database's place is refused on Windows, where the file is opened as itself; Wine shows
// a file link as what it leads to, so that case needs a real Windows machine.)
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "core/sqlite.h"
#include "support/windows/temp_folder.h"

namespace quorval::core {
namespace {

using test::TempFolder;

bool well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  unsigned char buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

// Owned by this user, and its access list lets no one in but this user and those who can enter every
// file anyway (the system and the administrators), as the host's connection file rule reads it.
::testing::AssertionResult is_private(const std::filesystem::path& file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << file << ": no security information";
  std::unique_ptr<void, decltype(&::LocalFree)> held(sd, &::LocalFree);
  HANDLE token = nullptr;
  unsigned char buffer[256];
  DWORD size = sizeof buffer;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return ::testing::AssertionFailure() << "no token";
  const BOOL got = ::GetTokenInformation(token, TokenUser, buffer, size, &size);
  ::CloseHandle(token);
  if (!got) return ::testing::AssertionFailure() << "no user";
  PSID me = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  if (!owner || !::EqualSid(owner, me)) return ::testing::AssertionFailure() << file << " is another's";
  if (!dacl) return ::testing::AssertionFailure() << file << " has no access list: open to all";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return ::testing::AssertionFailure() << file << ": unreadable entry";
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
      return ::testing::AssertionFailure() << file << ": unknown grant";
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::EqualSid(sid, me) || well_known(sid, WinLocalSystemSid) ||
        well_known(sid, WinBuiltinAdministratorsSid))
      continue;
    wchar_t* who = nullptr;
    ::ConvertSidToStringSidW(sid, &who);
    std::unique_ptr<void, decltype(&::LocalFree)> who_held(who, &::LocalFree);
    return ::testing::AssertionFailure()
           << file << " grants " << std::filesystem::path(who ? who : L"?").string();
  }
  return ::testing::AssertionSuccess();
}

TEST(WindowsSqlite, ADatabaseKeepsItsRowsAcrossAReopenAndEachOfItsFilesIsThisUsersAlone) {
  TempFolder dir(L"Données patients");
  const auto path = dir.path() / L"journal é.sqlite3";
  {
    auto db = SqliteDatabase::open(path, std::chrono::seconds(5));
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(use_durable_wal(*db));
    ASSERT_TRUE(db->exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('écrit');"));
  }
  // A side file left by a run that ended early, open to everyone, is made private at the next open.
  const auto wal = std::filesystem::path(path.native() + L"-wal");
  { std::ofstream(wal, std::ios::binary).flush(); }
  ASSERT_TRUE(::SetNamedSecurityInfoW(const_cast<wchar_t*>(wal.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                      nullptr) == ERROR_SUCCESS);
  ASSERT_FALSE(is_private(wal));
  auto db = SqliteDatabase::open(path, std::chrono::seconds(5));
  ASSERT_TRUE(db) << db.error().message;
  auto value = db->query_text("SELECT v FROM t");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "écrit");
  EXPECT_TRUE(is_private(path));
  EXPECT_TRUE(is_private(wal));
}

}  // namespace
}  // namespace quorval::core
