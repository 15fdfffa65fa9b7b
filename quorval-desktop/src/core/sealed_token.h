#pragma once

// Sealed tokens: text fields holding an XChaCha20-Poly1305 ciphertext under one 32-byte key, for
// everything sensitive the program keeps on disk (the operator journal, the device task ledger).
//
// A token is the padded standard base64 of nonce (24 random bytes) || ciphertext || tag (16 bytes), with
// no associated data, no version byte and no key identifier. The token operations are pure apart from
// the random nonce and may run on any thread.
//
// The key lives in the OS credential store as the base64 text of its 32 bytes. `seal_key` reads it
// afresh on every call and creates it on first use; the first creation is serialised process-wide so
// that two first users (journal recovery and the ledger both open at start-up) never create two keys.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/credential_store.h"

namespace quorval::core {

using SealKey = std::array<std::uint8_t, 32>;

// The one key of the operator journal and the device task ledger.
inline constexpr std::string_view kJournalKeyService = "quorval-operator";
inline constexpr std::string_view kJournalKeyAccount = "vlsfpzc-whr";

// The token text, or "journal encryption failed".
std::expected<std::string, std::string> seal_journal_token(const SealKey& key, std::string_view plaintext);

// The plaintext, or one of: "journal token is not valid base64", "journal token is truncated",
// "journal decryption failed (tampered or wrong key)", "journal plaintext is not utf-8".
std::expected<std::string, std::string> open_journal_token(const SealKey& key, std::string_view token);

// Gets the key stored under service/account, creating it from fresh random bytes when there is no
// entry. A stored value that is not canonical base64 of 32 bytes is reported and left as it is.
// Blocks on the credential store: call on the blocking pool.
std::expected<SealKey, std::string> seal_key(CredentialStore& store, std::string_view service,
                                             std::string_view account);

// `seal_key` for the journal's entry.
std::expected<SealKey, std::string> journal_key(CredentialStore& store);

}  // namespace quorval::core
