// One rule for a `\u` escape of a UTF-16 surrogate that is not part of a high-low pair, shared by the
// host's check and the desktop program's reader, so the host never passes a frame the desktop drops.
// Chromium's JSON.stringify writes such an escape whenever a page's text is cut inside an emoji; it is
// read as U+FFFD, never refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorval::lone_surrogate {

inline constexpr std::uint32_t kReplacement = 0xfffd;

constexpr bool is_high(std::uint32_t unit) noexcept {
  return unit >= 0xd800 && unit <= 0xdbff;
}
constexpr bool is_low(std::uint32_t unit) noexcept {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

// The four hex digits at `p`, or nothing.
constexpr std::optional<std::uint32_t> hex4(const char* p, const char* end) noexcept {
  if (end - p < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Whether a high surrogate's escape ending at `p` is followed at once by the escape of a low one: only
// then do the two make one code point. Anything else leaves the high one lone.
constexpr bool low_follows(const char* p, const char* end) noexcept {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
  auto low = hex4(p + 2, end);
  return low && is_low(*low);
}

// Rewrites every lone surrogate escape in `text` to `\uFFFD`, in place: the length does not change, so a
// frame's size and limits stay as they were. Escapes are walked in order (`\\` skips the escaped
// backslash), so a `u` after an escaped backslash is left alone. Returns how many were rewritten.
inline std::size_t replace_lone_escapes(std::span<char> text) noexcept {
  char* p = text.data();
  char* const end = p + text.size();
  std::size_t rewritten = 0;
  while (p < end) {
    if (*p != '\\' || end - p < 2) {
      ++p;
      continue;
    }
    if (p[1] != 'u') {
      p += 2;
      continue;
    }
    auto unit = hex4(p + 2, end);
    if (!unit) {
      p += 2;
      continue;
    }
    if (is_high(*unit) && low_follows(p + 6, end)) {
      p += 12;
      continue;
    }
    if (is_high(*unit) || is_low(*unit)) {
      p[2] = 'F';
      p[3] = 'F';
      p[4] = 'F';
      p[5] = 'D';
      ++rewritten;
    }
    p += 6;
  }
  return rewritten;
}

}  // namespace quorval::lone_surrogate
