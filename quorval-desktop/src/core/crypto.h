#pragma once

// SHA-256 on libsodium.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorval::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes) noexcept;
Sha256Digest sha256(std::string_view bytes) noexcept;

// The digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal text of any bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace quorval::core
