#include "core/sealed_token.h"

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <sodium.h>
#include <sqlite3.h>

#include "core/base64.h"
#include "core/json_reader.h"
#include "core/random.h"
#include "core/sqlite.h"
#include "core/unicode.h"

namespace quorval::core {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == SealKey{}.size());

constexpr std::string_view kEncryptionFailed = "journal encryption failed";

std::expected<SealKey, std::string> decode_stored_key(std::string_view stored) {
  auto bytes = base64_decode(stored);
  if (!bytes) return std::unexpected(std::string("stored journal key is not valid base64"));
  if (bytes->size() != SealKey{}.size())
    return std::unexpected(std::string("stored journal key has the wrong length"));
  SealKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

constexpr std::string_view kKeyMissingWithRows =
    "the journal key is not in the keyring while sealed records exist; no new key is made, so that they stay "
    "readable once the key is back";
constexpr std::string_view kWaitPrefixes[] = {"keystore unavailable: ", "keystore locked: ",
                                              "failed to read journal key: ", kKeyMissingWithRows};

SealKeyError wait_error(std::string message) {
  return SealKeyError{SealKeyError::Kind::wait, std::move(message)};
}
SealKeyError failed_error(std::string message) {
  return SealKeyError{SealKeyError::Kind::failed, std::move(message)};
}

// Read-only attempt: the key, nullopt when the store says for certain there is no entry, or an error.
std::expected<std::optional<SealKey>, SealKeyError> read_key(CredentialStore& store, std::string_view service,
                                                             std::string_view account) {
  auto got = store.get(service, account);
  if (!got) {
    switch (got.error().kind) {
      case CredentialError::Kind::unavailable:
        return std::unexpected(wait_error("keystore unavailable: " + got.error().message));
      case CredentialError::Kind::locked:
        return std::unexpected(wait_error("keystore locked: " + got.error().message));
      case CredentialError::Kind::failed:
        break;
    }
    // The store was reached and did not say "absent": the key may be there, so this waits as well.
    return std::unexpected(wait_error("failed to read journal key: " + got.error().message));
  }
  if (!got->has_value()) return std::optional<SealKey>{};
  auto key = decode_stored_key(**got);
  sodium_memzero(got->value().data(), got->value().size());
  if (!key) return std::unexpected(failed_error(key.error()));
  return std::optional<SealKey>{*key};
}

// Whether any of the tables holds a row; an answer that is not certain counts as "yes".
bool any_sealed_row(std::span<const SealedTable> sealed) {
  for (const auto& t : sealed) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(t.file, ec);
    if (ec) return true;
    if (!exists) continue;
    auto db = SqliteDatabase::open(t.file, std::chrono::milliseconds(5000));
    if (!db) return true;
    // Only a look: a write-ahead log left beside the file (a newer program's among them) stays as it is.
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    auto has_table =
        db->query_text("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + t.table + "'");
    if (!has_table) return true;
    if (*has_table == "0") continue;
    auto rows = db->query_text("SELECT EXISTS (SELECT 1 FROM \"" + t.table + "\")");
    if (!rows || *rows != "0") return true;
  }
  return false;
}

// Serialises first creations in this process: without it two first callers could each store a new
// key, and whatever one of them sealed would be lost with the key the other overwrote.
std::mutex& key_creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::expected<std::string, std::string> seal_journal_token(const SealKey& key, std::string_view plaintext) {
  ensure_sodium();
  std::vector<std::uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  random_bytes(std::span(out.data(), kNonceBytes));
  unsigned long long written = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(plaintext.data());
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written, msg, plaintext.size(),
                                                 nullptr, 0, nullptr, out.data(), key.data()) != 0 ||
      written != plaintext.size() + kTagBytes)
    return std::unexpected(std::string(kEncryptionFailed));
  return base64_encode(std::span<const std::uint8_t>(out));
}

std::expected<std::string, std::string> open_journal_token(const SealKey& key, std::string_view token) {
  ensure_sodium();
  auto bytes = base64_decode(token);
  if (!bytes) return std::unexpected(std::string("journal token is not valid base64"));
  if (bytes->size() < kNonceBytes) return std::unexpected(std::string("journal token is truncated"));
  const std::size_t rest = bytes->size() - kNonceBytes;
  if (rest < kTagBytes)
    return std::unexpected(std::string("journal decryption failed (tampered or wrong key)"));
  std::vector<std::uint8_t> plain(rest - kTagBytes);
  unsigned long long plain_len = 0;
  // libsodium may be handed a null output pointer for an empty message; give it a valid one.
  std::uint8_t empty_sink = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.empty() ? &empty_sink : plain.data(), &plain_len,
                                                 nullptr, bytes->data() + kNonceBytes, rest, nullptr, 0,
                                                 bytes->data(), key.data()) != 0)
    return std::unexpected(std::string("journal decryption failed (tampered or wrong key)"));
  plain.resize(plain_len);
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())))
    return std::unexpected(std::string("journal plaintext is not utf-8"));
  return std::string(plain.begin(), plain.end());
}

bool is_key_wait_text(std::string_view message) {
  for (auto prefix : kWaitPrefixes)
    if (message.starts_with(prefix)) return true;
  return false;
}

std::vector<SealedTable> sealed_tables(const std::filesystem::path& data_folder) {
  return {{data_folder / kJournalFileName, "operator_attempts"},
          {data_folder / kLedgerFileName, "device_task_ledger"}};
}

std::expected<SealKey, SealKeyError> seal_key(CredentialStore& store, std::string_view service,
                                              std::string_view account, std::span<const SealedTable> sealed) {
  auto first = read_key(store, service, account);
  if (!first) return std::unexpected(first.error());
  if (first->has_value()) return **first;

  std::lock_guard lock(key_creation_mutex());
  // Another first user may have created the key while this one waited for the lock.
  auto again = read_key(store, service, account);
  if (!again) return std::unexpected(again.error());
  if (again->has_value()) return **again;
  // Rows sealed under a key the store no longer shows: a new key would make them unreadable for good.
  if (any_sealed_row(sealed))
    return std::unexpected(wait_error(std::string(kKeyMissingWithRows)));

  SealKey key;
  random_bytes(key);
  std::string text = base64_encode(std::span<const std::uint8_t>(key));
  auto stored = store.set(service, account, text);
  sodium_memzero(text.data(), text.size());
  if (!stored) {
    sodium_memzero(key.data(), key.size());
    const bool wait = stored.error().kind != CredentialError::Kind::failed;
    return std::unexpected(SealKeyError{wait ? SealKeyError::Kind::wait : SealKeyError::Kind::failed,
                                        "failed to store journal key: " + stored.error().message});
  }
  return key;
}

std::expected<SealKey, SealKeyError> journal_key(CredentialStore& store, const std::filesystem::path& data_folder) {
  auto tables = sealed_tables(data_folder);
  return seal_key(store, kJournalKeyService, kJournalKeyAccount, tables);
}

}  // namespace quorval::core
