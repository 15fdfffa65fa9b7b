#pragma once

// Verification of minisign signatures (Ed25519): the format update packages are signed in.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorval::config {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a minisign public-key file (an "untrusted comment:" line, then the Base64 key line), given
// as its text or as Base64 of that text. Failure: one sentence saying what is wrong.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Checks `signature` (a minisign signature file: untrusted comment, Base64 of algorithm, key id and
// signature, trusted comment, Base64 of the global signature; as text or Base64 of the text) over
// `data`. Both the legacy algorithm "Ed" (signature of the data) and "ED" (signature of the data's
// BLAKE2b-512 hash) are accepted; the key id must be the key's and the global signature over the
// signature and the trusted comment must verify. Success: the trusted comment.
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                                        std::string_view signature);

}  // namespace quorval::config
