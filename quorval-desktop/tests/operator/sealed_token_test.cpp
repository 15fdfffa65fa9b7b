#include "core/sealed_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/credential_store_memory.h"
#include "core/sqlite.h"
#include "support/temp_dir.h"

namespace quorval::core {
namespace {

constexpr std::string_view kDecryptFailed = "journal decryption failed (tampered or wrong key)";

SealKey key_of(std::uint8_t fill) {
  SealKey k;
  k.fill(fill);
  return k;
}

std::string b64_of_length(std::size_t n) {
  return base64_encode(std::string(n, '\x07'));
}

TEST(SealedToken, EmptyPlaintextSealsToFiftySixCharactersAndOpensEmpty) {
  auto token = seal_journal_token(key_of(1), "");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 56u);
  auto opened = open_journal_token(key_of(1), *token);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "");
}

TEST(SealedToken, SameTextSealsTwiceToDifferentTokensThatBothOpen) {
  const std::string text = R"({"kind":"click","note":"Blutdruck 120/80 — ok"})";
  auto a = seal_journal_token(key_of(2), text);
  auto b = seal_journal_token(key_of(2), text);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 4 * ((40 + text.size() + 2) / 3));
  EXPECT_EQ(open_journal_token(key_of(2), *a).value_or("?"), text);
  EXPECT_EQ(open_journal_token(key_of(2), *b).value_or("?"), text);
}

TEST(SealedToken, MalformedTokensGiveTheirSentence) {
  auto good = seal_journal_token(key_of(3), "x").value();  // 41 bytes: 56 chars, one '='
  ASSERT_EQ(good.back(), '=');
  std::string unpadded = good.substr(0, good.size() - 1);
  std::string leftover_bits = good;
  {
    // Two bytes in the last group leave two bits of its third character unused: set one.
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char& c = leftover_bits[leftover_bits.size() - 2];
    c = alphabet[alphabet.find(c) | 1];
  }
  std::string url_safe = good;
  url_safe[0] = '-';
  std::string url_safe2 = good;
  url_safe2[1] = '_';
  std::string spaced = good.substr(0, 4) + " " + good.substr(4);

  struct Case {
    std::string token;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {unpadded, "journal token is not valid base64"},
      {url_safe, "journal token is not valid base64"},
      {url_safe2, "journal token is not valid base64"},
      {spaced, "journal token is not valid base64"},
      {leftover_bits, "journal token is not valid base64"},
      {"", "journal token is truncated"},
      {b64_of_length(1), "journal token is truncated"},
      {b64_of_length(23), "journal token is truncated"},
      {b64_of_length(24), kDecryptFailed},
      {b64_of_length(39), kDecryptFailed},
  };
  for (const auto& c : cases) {
    auto r = open_journal_token(key_of(3), c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error(), c.error) << c.token;
  }
}

TEST(SealedToken, EveryFlippedBitAndAnotherKeyFailToOpen) {
  auto token = seal_journal_token(key_of(4), "ab").value();
  auto raw = base64_decode(token).value();
  ASSERT_EQ(raw.size(), 42u);
  for (std::size_t byte = 0; byte < raw.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto flipped = raw;
      flipped[byte] ^= static_cast<std::uint8_t>(1u << bit);
      auto r = open_journal_token(key_of(4), base64_encode(std::span<const std::uint8_t>(flipped)));
      ASSERT_FALSE(r) << "byte " << byte << " bit " << bit;
      EXPECT_EQ(r.error(), kDecryptFailed);
    }
  }
  auto other = open_journal_token(key_of(5), token);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kDecryptFailed);
}

TEST(SealedToken, InvalidUtf8PlaintextIsRefusedAfterOpening) {
  auto token = seal_journal_token(key_of(6), std::string("\xC3\x28", 2)).value();
  auto r = open_journal_token(key_of(6), token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "journal plaintext is not utf-8");
}

// A data folder without any sealed file.
const std::filesystem::path& no_files() {
  static const quorval::testing::TempDir dir("qv-no-sealed");
  return dir.path();
}

std::expected<SealKey, std::string> key_of_store(CredentialStore& store) {
  auto r = journal_key(store, no_files());
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

TEST(JournalKey, FirstCallCreatesOneEntryThatLaterCallsReturn) {
  MemoryCredentialStore store;
  auto first = key_of_store(store);
  ASSERT_TRUE(first) << first.error();
  auto stored = store.get(kJournalKeyService, kJournalKeyAccount).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 44u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(key_of_store(store).value(), *first);
  EXPECT_EQ(store.calls(MemoryCredentialStore::Op::set), 1u);
}

TEST(JournalKey, BadStoredValuesAreReportedAndLeftUnchanged) {
  struct Case {
    std::string stored;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {b64_of_length(16), "stored journal key has the wrong length"},
      {b64_of_length(48), "stored journal key has the wrong length"},
      {"not base64!", "stored journal key is not valid base64"},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.set(kJournalKeyService, kJournalKeyAccount, c.stored));
    auto r = journal_key(store, no_files());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().kind, SealKeyError::Kind::failed);
    EXPECT_EQ(store.get(kJournalKeyService, kJournalKeyAccount).value().value_or(""), c.stored);
  }
}

// A sealed row in one of the two files: the journal's table or the ledger's.
void plant_row(const std::filesystem::path& file, std::string_view table) {
  auto db = SqliteDatabase::open(file, std::chrono::milliseconds(1000)).value();
  ASSERT_TRUE(db.exec("CREATE TABLE " + std::string(table) + " (x TEXT); INSERT INTO " + std::string(table) +
                      " VALUES ('sealed')"));
}

// Only "absent for certain" with no sealed row anywhere makes a key; every other answer of the store
// waits and leaves the store as it was.
TEST(JournalKey, ANewKeyOnlyWhenTheStoreSaysAbsentAndNoSealedRowExists) {
  using Kind = CredentialError::Kind;
  using Op = MemoryCredentialStore::Op;
  struct Case {
    const char* name;
    std::function<void(MemoryCredentialStore&, const std::filesystem::path&)> arrange;
    std::optional<SealKeyError::Kind> error;  // nullopt: a key is returned
    std::string_view message_start;
    std::size_t sets;
  };
  const std::string kept = b64_of_length(32);
  const std::vector<Case> cases = {
      {"present", [&](auto& s, auto&) { ASSERT_TRUE(s.set(kJournalKeyService, kJournalKeyAccount, kept)); },
       std::nullopt, "", 0},
      {"absent, no files", [](auto&, auto&) {}, std::nullopt, "", 1},
      {"absent, empty tables",
       [](auto&, const std::filesystem::path& d) {
         auto db = SqliteDatabase::open(d / kJournalFileName, std::chrono::milliseconds(1000)).value();
         ASSERT_TRUE(db.exec("CREATE TABLE operator_attempts (x TEXT)"));
       },
       std::nullopt, "", 1},
      {"locked with the key inside",
       [&](auto& s, auto&) {
         ASSERT_TRUE(s.set(kJournalKeyService, kJournalKeyAccount, kept));
         s.set_locked(true);
       },
       SealKeyError::Kind::wait, "keystore locked: the keyring is locked", 0},
      {"unreachable", [](auto& s, auto&) { s.fail_next(Op::get, {Kind::unavailable, "no bus"}); },
       SealKeyError::Kind::wait, "keystore unavailable: no bus", 0},
      {"read failed", [](auto& s, auto&) { s.fail_next(Op::get, {Kind::failed, "refused"}); },
       SealKeyError::Kind::wait, "failed to read journal key: refused", 0},
      {"absent, a journal row",
       [](auto&, const std::filesystem::path& d) { plant_row(d / kJournalFileName, "operator_attempts"); },
       SealKeyError::Kind::wait, "the journal key is not in the keyring while sealed records exist", 0},
      {"absent, a ledger row",
       [](auto&, const std::filesystem::path& d) { plant_row(d / kLedgerFileName, "device_task_ledger"); },
       SealKeyError::Kind::wait, "the journal key is not in the keyring while sealed records exist", 0},
      {"absent, a file that is not a database",
       [](auto&, const std::filesystem::path& d) { std::ofstream(d / kLedgerFileName) << "garbage, not sqlite"; },
       SealKeyError::Kind::wait, "the journal key is not in the keyring while sealed records exist", 0},
      {"absent, storing refused", [](auto& s, auto&) { s.fail_next(Op::set, {Kind::failed, "denied"}); },
       SealKeyError::Kind::failed, "failed to store journal key: denied", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorval::testing::TempDir dir;
    MemoryCredentialStore store;
    c.arrange(store, dir.path());
    const auto before = store.calls(Op::set);
    auto r = journal_key(store, dir.path());
    EXPECT_EQ(store.calls(Op::set) - before, c.sets) << "keys stored by the load";
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(key_of_store(store).value(), *r) << "the same key is read back";
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.error);
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    store.set_locked(false);
    if (c.name == std::string("locked with the key inside"))
      EXPECT_EQ(store.get(kJournalKeyService, kJournalKeyAccount).value().value_or(""), kept);
    else
      EXPECT_EQ(store.size(), 0u) << "no key is made";
  }
}

// The journal recovery and the device ledger open at start-up together; both must end on one key.
TEST(JournalKey, EightSimultaneousFirstCallersAllGetOneKey) {
  for (int round = 0; round < 20; ++round) {
    MemoryCredentialStore store;
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::expected<SealKey, std::string>> keys(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        keys[i] = key_of_store(store);
      });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) {
      ASSERT_TRUE(k) << k.error();
      EXPECT_EQ(*k, *keys[0]);
    }
    EXPECT_EQ(store.calls(MemoryCredentialStore::Op::set), 1u);
    EXPECT_EQ(key_of_store(store).value(), *keys[0]);
  }
}

}  // namespace
}  // namespace quorval::core
