#include "core/random.h"

#include <mutex>

#include <sodium.h>

namespace quorval::core {
namespace {

constexpr char kAlphanumeric[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kAlphabetSize = sizeof kAlphanumeric - 1;  // 62
// The largest multiple of 62 that fits a byte: bytes at or above it are drawn again.
constexpr unsigned kAcceptBelow = 256 / kAlphabetSize * kAlphabetSize;  // 248

}  // namespace

void ensure_sodium() noexcept {
  static std::once_flag once;
  // sodium_init only fails when no entropy source exists at all; randombytes then aborts on its own.
  std::call_once(once, [] {
    int rc = sodium_init();
    (void)rc;
  });
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return;  // an empty span may have no storage, which libsodium refuses
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t random_below(std::uint32_t upper_bound) noexcept {
  if (upper_bound == 0) return 0;
  ensure_sodium();
  return randombytes_uniform(upper_bound);
}

std::string random_alphanumeric(std::size_t length) {
  ensure_sodium();
  std::string out;
  out.reserve(length);
  std::uint8_t buf[64];
  while (out.size() < length) {
    randombytes_buf(buf, sizeof buf);
    for (auto b : buf) {
      if (out.size() == length) break;
      if (b < kAcceptBelow) out += kAlphanumeric[b % kAlphabetSize];
    }
  }
  return out;
}

}  // namespace quorval::core
