#include "core/crypto.h"

#include <sodium.h>

namespace quorval::core {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) noexcept {
  Sha256Digest out{};
  static const std::uint8_t kNoBytes = 0;  // an empty span may have no storage
  crypto_hash_sha256(out.data(), bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
  return out;
}

Sha256Digest sha256(std::string_view bytes) noexcept {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return hex_lower(sha256(bytes));
}
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex_lower(sha256(bytes));
}

}  // namespace quorval::core
