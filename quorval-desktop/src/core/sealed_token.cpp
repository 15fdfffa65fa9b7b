#include "core/sealed_token.h"

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <sodium.h>

#include "core/base64.h"
#include "core/random.h"

namespace quorval::core {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == SealKey{}.size());

constexpr std::string_view kEncryptionFailed = "journal encryption failed";

bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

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

// Read-only attempt: the key, nullopt when there is no entry, or an error text.
std::expected<std::optional<SealKey>, std::string> read_key(CredentialStore& store, std::string_view service,
                                                            std::string_view account) {
  auto got = store.get(service, account);
  if (!got) {
    if (got.error().kind == CredentialError::Kind::unavailable)
      return std::unexpected("keystore unavailable: " + got.error().message);
    return std::unexpected("failed to read journal key: " + got.error().message);
  }
  if (!got->has_value()) return std::optional<SealKey>{};
  auto key = decode_stored_key(**got);
  sodium_memzero(got->value().data(), got->value().size());
  if (!key) return std::unexpected(key.error());
  return std::optional<SealKey>{*key};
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
  if (!valid_utf8(plain)) return std::unexpected(std::string("journal plaintext is not utf-8"));
  return std::string(plain.begin(), plain.end());
}

std::expected<SealKey, std::string> seal_key(CredentialStore& store, std::string_view service,
                                             std::string_view account) {
  auto first = read_key(store, service, account);
  if (!first) return std::unexpected(first.error());
  if (first->has_value()) return **first;

  std::lock_guard lock(key_creation_mutex());
  // Another first user may have created the key while this one waited for the lock.
  auto again = read_key(store, service, account);
  if (!again) return std::unexpected(again.error());
  if (again->has_value()) return **again;

  SealKey key;
  random_bytes(key);
  std::string text = base64_encode(std::span<const std::uint8_t>(key));
  auto stored = store.set(service, account, text);
  sodium_memzero(text.data(), text.size());
  if (!stored) {
    sodium_memzero(key.data(), key.size());
    return std::unexpected("failed to store journal key: " + stored.error().message);
  }
  return key;
}

std::expected<SealKey, std::string> journal_key(CredentialStore& store) {
  return seal_key(store, kJournalKeyService, kJournalKeyAccount);
}

}  // namespace quorval::core
