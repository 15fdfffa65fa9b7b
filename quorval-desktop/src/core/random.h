#pragma once

// Cryptographically seeded randomness (libsodium's randombytes, initialised on first use). Safe to call
// from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorval::core {

// Initialises libsodium once; every user of its randomness or ciphers calls it first.
void ensure_sodium() noexcept;

// Fills `out` with random bytes.
void random_bytes(std::span<std::uint8_t> out) noexcept;

// A uniform integer in [0, upper_bound); 0 when upper_bound is 0.
std::uint32_t random_below(std::uint32_t upper_bound) noexcept;

// `length` characters drawn uniformly from A-Z, a-z and 0-9 (rejection sampling, so no character is
// more likely than another).
std::string random_alphanumeric(std::size_t length);

}  // namespace quorval::core
