#include <gtest/gtest.h>

#include "core/credential_store_memory.h"
#include "worker/device_credential.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

const std::string kTail(43, 'a');

TEST(DeviceToken, AcceptsOnlyTheServiceForm) {
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {"qvd1_AB_" + kTail, true},
      {"qvd1_ABC_" + kTail, true},
      {"qvd1_AB_" + std::string(20, 'a') + "_-" + std::string(21, 'Z'), true},
      {"qvd1_A_" + kTail, false},
      {"qvd1_ABCD_" + kTail, false},
      {"qvd1_ab_" + kTail, false},
      {"qvd1_A1_" + kTail, false},
      {"qvd1_AB_" + std::string(42, 'a'), false},
      {"qvd1_AB_" + std::string(44, 'a'), false},
      {"qvd1_AB_" + std::string(42, 'a') + "=", false},
      {"qvd1_AB_" + std::string(42, 'a') + "+", false},
      {"qvd1_AB_" + std::string(42, 'a') + "/", false},
      {"qvd1_AB_" + std::string(41, 'a') + "\xc3\xa9", false},
      {"qvd2_AB_" + kTail, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = check_device_token(c.token);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.token);
    } else {
      EXPECT_EQ(r.error(), "The device token is not valid.");
    }
  }
}

TEST(DeviceRegistration, ChecksIdsThenAddressThenToken) {
  struct Case {
    const char* name;
    std::string base, device, token, user;
    std::string error;  // empty: accepted
  };
  const std::string token = test::kToken;
  const std::string refused = "This Quorval server address is not allowed for device work.";
  const Case cases[] = {
      {"valid", "https://quorval.ai", "dev-1", token, "u_1", ""},
      {"64 characters", "https://quorval.ai", std::string(64, 'd'), token, "u", ""},
      {"65 characters", "https://quorval.ai", std::string(65, 'd'), token, "u",
       "The device registration is not valid."},
      {"empty device", "https://quorval.ai", "", token, "u", "The device registration is not valid."},
      {"space", "https://quorval.ai", "dev 1", token, "u", "The device registration is not valid."},
      {"dot in user", "https://quorval.ai", "dev", token, "u.1", "The device registration is not valid."},
      {"bad id before bad address", "http://evil.example", "dev.1", token, "u",
       "The device registration is not valid."},
      {"refused address", "http://evil.example", "dev", token, "u", refused},
      {"address before token", "http://evil.example", "dev", "nope", "u", refused},
      {"bad token", "https://quorval.ai", "dev", "nope", "u", "The device token is not valid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_device_registration(c.base, c.device, c.token, c.user, false);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto api = check_device_registration("https://quorval.ai/api/v1/", "dev", token, "u", false);
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->base.href(), "https://quorval.ai/");
}

TEST(DeviceCredentialStore, StoresReadsAndDeletesThroughTheKeystore) {
  auto memory = std::make_shared<core::MemoryCredentialStore>();
  KeystoreCredentialStore store(memory);
  EXPECT_FALSE(store.read_device_credential().value().has_value());
  auto credential =
      *check_device_registration("https://quorval.ai/api/v1", "dev-1", test::kToken, "user-1", false);
  ASSERT_TRUE(store.store_device_credential(credential).has_value());
  EXPECT_EQ(*memory->get("quorval-device", "device-credential").value(),
            R"({"base_url":"https://quorval.ai/","device_id":"dev-1","user_id":"user-1","token":")" +
                test::kToken + "\"}");
  auto read = store.read_device_credential().value();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->device_id, "dev-1");
  EXPECT_EQ(read->user_id, "user-1");
  EXPECT_EQ(read->token, test::kToken);
  EXPECT_EQ(read->base.href(), "https://quorval.ai/");
  ASSERT_TRUE(store.delete_device_credential().has_value());
  EXPECT_FALSE(store.read_device_credential().value().has_value());
  EXPECT_TRUE(store.delete_device_credential().has_value());
}

// A program pointed at a service on this computer registers there; its next start must read that
// credential back, or the ledger's interrupted tasks are never reported and a second device is made.
TEST(DeviceCredentialStore, ReadsALoopbackCredentialBackOnlyWhereLoopbackServicesAreAllowed) {
  auto memory = std::make_shared<core::MemoryCredentialStore>();
  auto credential =
      *check_device_registration("http://127.0.0.1:8443/api/v1", "dev-1", test::kToken, "user-1", true);
  ASSERT_TRUE(KeystoreCredentialStore(memory, true).store_device_credential(credential).has_value());
  auto local = KeystoreCredentialStore(memory, true).read_device_credential();
  ASSERT_TRUE(local.has_value()) << local.error();
  ASSERT_TRUE(local->has_value());
  EXPECT_EQ((*local)->base.href(), "http://127.0.0.1:8443/");
  // A release start without the loopback setting still refuses it.
  EXPECT_FALSE(KeystoreCredentialStore(memory).read_device_credential().has_value());
}

// A credential left by a run against another service address (a stand-in on another port, or a
// stand-in's credential read by the program at the built-in address) is named as such, not refused
// as a disallowed address nor used; registering again here replaces it.
TEST(DeviceCredentialStore, NamesACredentialRegisteredAtAnotherServiceAddress) {
  auto memory = std::make_shared<core::MemoryCredentialStore>();
  auto stand_in =
      *check_device_registration("http://127.0.0.1:8443/api/v1", "dev-1", test::kToken, "user-1", true);
  ASSERT_TRUE(KeystoreCredentialStore(memory, true).store_device_credential(stand_in).has_value());
  const std::string elsewhere =
      "Device work is off: this computer was registered with another service (http://127.0.0.1:8443). "
      "Sign in again to register it here.";
  struct Case {
    bool loopback;
    std::string service;
    bool read;
  };
  const Case cases[] = {{true, "http://127.0.0.1:8443", true},
                        {true, "http://127.0.0.1:9000", false},
                        {true, "http://localhost:8443", false},
                        {false, "https://api.quorval.ai", false}};
  for (const auto& c : cases) {
    auto read = KeystoreCredentialStore(memory, c.loopback, c.service).read_device_credential();
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << c.service << ": " << read.error();
      EXPECT_EQ((*read)->device_id, "dev-1");
    } else {
      ASSERT_FALSE(read.has_value()) << c.service;
      EXPECT_EQ(read.error(), elsewhere) << c.service;
    }
  }
  // The entry stays until a registration here replaces it.
  EXPECT_EQ(memory->size(), 1u);
  KeystoreCredentialStore here(memory, false, "https://api.quorval.ai");
  auto fresh = *check_device_registration("https://api.quorval.ai", "dev-2", test::kToken, "user-1", false);
  ASSERT_TRUE(here.store_device_credential(fresh).has_value());
  auto again = here.read_device_credential();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)->device_id, "dev-2");
}

TEST(DeviceCredentialStore, ReportsUnreadableEntriesAndStoreFailuresAsSentences) {
  auto memory = std::make_shared<core::MemoryCredentialStore>();
  KeystoreCredentialStore store(memory);
  const char* unreadable[] = {"not json",
                              R"({"base_url":"https://quorval.ai/","device_id":"d","user_id":"u"})",
                              R"({"base_url":"https://quorval.ai/"} x)"};
  for (const char* text : unreadable) {
    ASSERT_TRUE(memory->set("quorval-device", "device-credential", text).has_value());
    EXPECT_EQ(store.read_device_credential().error(), "The stored device credential is unreadable");
  }
  // An entry that no longer passes the checks reports the check's sentence and stays.
  ASSERT_TRUE(memory
                  ->set("quorval-device", "device-credential",
                        R"(["https://evil.example/","d","u",")" + test::kToken + "\"]")
                  .has_value());
  EXPECT_EQ(store.read_device_credential().error(),
            "This Quorval server address is not allowed for device work.");
  EXPECT_EQ(memory->size(), 1u);

  using K = core::CredentialError::Kind;
  memory->fail_next(core::MemoryCredentialStore::Op::get, {K::unavailable, "no bus"});
  EXPECT_EQ(
      store.read_device_credential().error(),
      "Device work is off: no keyring is available on this computer to keep its device credential (no bus).");
  memory->fail_next(core::MemoryCredentialStore::Op::get, {K::failed, "locked"});
  EXPECT_EQ(store.read_device_credential().error(), "failed to read the device credential: locked");
  memory->fail_next(core::MemoryCredentialStore::Op::set, {K::failed, "denied"});
  EXPECT_EQ(store.store_device_credential(test::test_credential()).error(),
            "failed to store the device credential: denied");
  memory->fail_next(core::MemoryCredentialStore::Op::remove, {K::failed, "denied"});
  EXPECT_EQ(store.delete_device_credential().error(), "failed to remove the device credential: denied");
}

}  // namespace
}  // namespace quorval::worker
