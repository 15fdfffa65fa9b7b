#pragma once

// Sealed tokens: text fields holding an XChaCha20-Poly1305 ciphertext under one 32-byte key, for
// everything sensitive the program keeps on disk (the operator journal, the device task ledger).
//
// A token is the padded standard base64 of nonce (24 random bytes) || ciphertext || tag (16 bytes), with
// no associated data, no version byte and no key identifier. The token operations are pure apart from
// the random nonce and may run on any thread.
//
// The key lives in the OS credential store as the base64 text of its 32 bytes. `seal_key` reads it
// afresh on every call and creates it on first use: only when the store says for certain that there is
// no entry and no file holds a sealed row yet. A locked or unreachable keyring never leads to a new key
// (it would make every row already sealed unreadable once the keyring opens again). The first creation
// is serialised process-wide so that two first users (journal recovery and the ledger both open at
// start-up) never create two keys.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The files sealed under the journal key, both in the application data folder.
inline constexpr std::string_view kJournalFileName = "operator-journal.sqlite3";
inline constexpr std::string_view kLedgerFileName = "device-ledger.sqlite3";

// A table whose rows are sealed under the key.
struct SealedTable {
  std::filesystem::path file;
  std::string table;
};
// The journal's and the ledger's tables in `data_folder`.
std::vector<SealedTable> sealed_tables(const std::filesystem::path& data_folder);

struct SealKeyError {
  enum class Kind {
    wait,    // the keyring is locked or unreachable, or the key is missing while sealed rows exist:
             // nothing is created; the caller waits and tries again (the keyring may open later)
    failed,  // the stored value is damaged, or storing a new key failed
  };
  Kind kind;
  std::string message;
};

// Gets the key stored under service/account. Only when the store answers "absent" and none of
// `sealed` holds a row is a key created from fresh random bytes. A stored value that is not canonical
// base64 of 32 bytes is reported and left as it is. Blocks on the credential store: call on the
// blocking pool.
std::expected<SealKey, SealKeyError> seal_key(CredentialStore& store, std::string_view service,
                                              std::string_view account, std::span<const SealedTable> sealed);

// Whether an error text of `seal_key` (passed on by the journal's open) is of the `wait` kind, for a
// caller that only has the text.
bool is_key_wait_text(std::string_view message);

// `seal_key` for the journal's entry, guarding the journal's and the ledger's rows in `data_folder`.
std::expected<SealKey, SealKeyError> journal_key(CredentialStore& store, const std::filesystem::path& data_folder);

}  // namespace quorval::core
