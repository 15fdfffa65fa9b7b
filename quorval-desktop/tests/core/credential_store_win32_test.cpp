// The Credential Manager store, against the real Credential Manager (Wine's, under the suite's prefix):
// the three answers the Linux store gives (present, absent, error), kept apart by service and account,
// and the entry as other Windows tools see it.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <string>

#include "core/credential_store.h"

namespace quorval::core {
namespace {

constexpr const char* kService = "quorval-device";
constexpr const char* kAccount = "device-credential";

// Each test has entries of its own (the suite's tests run side by side in one Credential Manager),
// under service names that start with the test's name; the layout test alone uses the real names.
class WindowsCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
    // The Wine prefix outlives a run: each test starts from no entries of its own.
    for (auto [service, account] : {std::pair{kService, kAccount}, std::pair{kService, "other"},
                                    std::pair{"quorval-operator", kAccount}, std::pair{"a:b", "c"},
                                    std::pair{"a", "b:c"}, std::pair{"a%3Ab", "c"}}) {
      auto removed = store_->remove(s(service), account);
      ASSERT_TRUE(removed) << removed.error().message;
    }
  }
  // This test's own service name for `service`.
  std::string s(std::string_view service) const { return prefix_ + std::string(service); }

  std::string prefix_;
  std::shared_ptr<CredentialStore> store_ = make_windows_credential_store();
};

TEST_F(WindowsCredentialStoreTest, AbsentThenPresentThenReplacedThenAbsentAgain) {
  auto missing = store_->get(s(kService), kAccount);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  // The device credential's JSON with a quote and a non-ASCII letter, and a secret with a NUL byte
  // (the sealing key is binary-safe text too): both come back byte for byte.
  const std::string first =
      R"({"base_url":"https://a.example/","device_id":"d-1","token":"t\"é","user_id":"u_2"})";
  const std::string second("k\0ey", 4);
  for (const std::string& secret : {first, second}) {
    auto set = store_->set(s(kService), kAccount, secret);
    ASSERT_TRUE(set) << set.error().message;
    auto read = store_->get(s(kService), kAccount);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, secret);
  }

  ASSERT_TRUE(store_->remove(s(kService), kAccount));
  EXPECT_FALSE(store_->get(s(kService), kAccount)->has_value());
  // A missing entry counts as removed, however often.
  EXPECT_TRUE(store_->remove(s(kService), kAccount));
}

TEST_F(WindowsCredentialStoreTest, EntriesAreKeptApartByServiceAndAccountEvenWithTheSeparatorInTheNames) {
  const std::pair<const char*, const char*> entries[] = {
      {kService, kAccount}, {kService, "other"}, {"quorval-operator", kAccount},
      {"a:b", "c"},         {"a", "b:c"},        {"a%3Ab", "c"},
  };
  for (auto [service, account] : entries)
    ASSERT_TRUE(store_->set(s(service), account, std::string(service) + "|" + account));
  for (auto [service, account] : entries) {
    auto read = store_->get(s(service), account);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->value_or("<absent>"), std::string(service) + "|" + account) << service << " " << account;
  }
  ASSERT_TRUE(store_->remove(s("a:b"), "c"));
  EXPECT_FALSE(store_->get(s("a:b"), "c")->has_value());
  EXPECT_EQ(store_->get(s("a"), "b:c")->value_or(""), "a|b:c");
  EXPECT_EQ(store_->get(s("a%3Ab"), "c")->value_or(""), "a%3Ab|c");
}

// What another program of the user (or the system's own Credential Manager pane) finds: a generic
// credential of this computer, not roaming, named by service and account, holding the text as given.
TEST_F(WindowsCredentialStoreTest, TheEntryIsAGenericLocalCredentialNamedByServiceAndAccount) {
  ASSERT_TRUE(store_->remove(kService, kAccount));
  ASSERT_TRUE(store_->set(kService, kAccount, "secret-text"));
  EXPECT_EQ(windows_credential_target(kService, kAccount), "quorval-device:device-credential");
  CREDENTIALW* found = nullptr;
  ASSERT_TRUE(::CredReadW(L"quorval-device:device-credential", CRED_TYPE_GENERIC, 0, &found));
  EXPECT_EQ(found->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::wstring(found->UserName ? found->UserName : L""), L"device-credential");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize),
            "secret-text");
  ::CredFree(found);
  ASSERT_TRUE(store_->remove(kService, kAccount));
}

// Errors are errors, never "absent": a call that cannot be made leaves what was stored untouched.
TEST_F(WindowsCredentialStoreTest, ACallThatCannotBeMadeIsAFailureAndChangesNothing) {
  ASSERT_TRUE(store_->set(s(kService), kAccount, "kept"));
  const std::string too_long(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x');
  const std::string not_utf8 = "quorval-\xff";
  auto oversized = store_->set(s(kService), kAccount, too_long);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().kind, CredentialError::Kind::failed);
  EXPECT_NE(oversized.error().message.find("Credential Manager: "), std::string::npos);

  auto bad_get = store_->get(s(not_utf8), kAccount);
  ASSERT_FALSE(bad_get);
  EXPECT_EQ(bad_get.error().kind, CredentialError::Kind::failed);
  EXPECT_FALSE(store_->set(s(not_utf8), kAccount, "x"));
  EXPECT_FALSE(store_->remove(s(kService), not_utf8));
  EXPECT_FALSE(store_->get(std::string(CRED_MAX_GENERIC_TARGET_NAME_LENGTH, 's'), kAccount));

  EXPECT_EQ(store_->get(s(kService), kAccount)->value_or(""), "kept");
  // The largest secret an entry holds is taken whole.
  const std::string largest(CRED_MAX_CREDENTIAL_BLOB_SIZE, 'y');
  ASSERT_TRUE(store_->set(s(kService), kAccount, largest));
  EXPECT_EQ(store_->get(s(kService), kAccount)->value_or(""), largest);
}

}  // namespace
}  // namespace quorval::core
