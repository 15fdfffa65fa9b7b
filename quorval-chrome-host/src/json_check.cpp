#include "json_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <quorval/lone_surrogate.hpp>

#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorval::chrome_host {
namespace {

// How many bytes from `p` are plain: printable ASCII other than '"' and '\\'. What the processor
// offers decides only how many are looked at in one step.
#if defined(__SSE2__)
// Sixteen bytes a step, four steps a round: a signed compare below 0x20 catches the control bytes
// and every byte from 0x80 at once (they are negative as signed bytes).
std::size_t plain_prefix(const unsigned char* p, const unsigned char* end) {
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  auto stops = [&](const unsigned char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
  };
  const unsigned char* q = p;
  while (end - q >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(stops(q), stops(q + 16)), _mm_or_si128(stops(q + 32), stops(q + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    q += 64;
  }
  while (end - q >= 16) {
    if (const int mask = _mm_movemask_epi8(stops(q)); mask != 0)
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    q += 16;
  }
  while (q != end && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
  return static_cast<std::size_t>(q - p);
}
#else
// Eight bytes a step in a 64-bit word.
std::size_t plain_prefix(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const unsigned char* q = p;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, sizeof w);
    const std::uint64_t control = (w - kOnes * 0x20) & ~w;
    const std::uint64_t quote = ((w ^ (kOnes * '"')) - kOnes) & ~(w ^ (kOnes * '"'));
    const std::uint64_t backslash = ((w ^ (kOnes * '\\')) - kOnes) & ~(w ^ (kOnes * '\\'));
    if (((control | quote | backslash) & kHigh) != 0 || (w & kHigh) != 0) break;
    q += 8;
  }
  while (q != end && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
  return static_cast<std::size_t>(q - p);
}
#endif

// Recursive descent over the raw bytes. Recursion is bounded by kMaxJsonDepth, so a hostile body cannot
// exhaust the stack of the relay thread.
class Checker {
 public:
  Checker(std::string_view text, JsonMembers* members)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), members_(members) {}

  bool run() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  bool at(unsigned char c) const { return p_ != end_ && *p_ == c; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    for (char c : word) {
      if (*p_++ != static_cast<unsigned char>(c)) return false;
    }
    return true;
  }

  bool digits() {
    const unsigned char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number() {
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    if (at('.')) {
      ++p_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool array(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    skip_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at(']')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool object(int depth) {
    if (depth > kMaxJsonDepth) return false;
    const bool collect = members_ != nullptr && depth == 1;
    ++p_;
    skip_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!at('"')) return false;
      std::string key;
      if (!string(collect ? &key : nullptr)) return false;
      skip_space();
      if (!at(':')) return false;
      ++p_;
      skip_space();
      if (collect && at('"')) {
        std::string text;
        if (!string(&text)) return false;
        (*members_)[std::move(key)] = std::move(text);
      } else {
        if (!value(depth)) return false;
        if (collect) (*members_)[std::move(key)] = std::nullopt;
      }
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  static void append_utf8(std::string* out, std::uint32_t cp) {
    if (out == nullptr) return;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  bool hex4(std::uint32_t* unit) {
    if (end_ - p_ < 4) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    *unit = v;
    return true;
  }

  bool escape(std::string* out) {
    if (p_ == end_) return false;
    const unsigned char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!hex4(&unit)) return false;
        // A pair makes one code point; a lone surrogate reads as U+FFFD, as the desktop reads it, and
        // whatever follows a lone high one is read on its own.
        const auto* rest = reinterpret_cast<const char*>(p_);
        const auto* last = reinterpret_cast<const char*>(end_);
        if (lone_surrogate::is_high(unit) && lone_surrogate::low_follows(rest, last)) {
          std::uint32_t low = 0;
          p_ += 2;
          if (!hex4(&low)) return false;
          unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        } else if (lone_surrogate::is_high(unit) || lone_surrogate::is_low(unit)) {
          unit = lone_surrogate::kReplacement;
        }
        append_utf8(out, unit);
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  // One multi-byte UTF-8 sequence by Unicode's rules as ICU applies them, the desktop program's rules:
  // shortest form only, no surrogates, nothing above U+10FFFF. Only ICU's header macro is used, so the
  // host links nothing of ICU.
  bool utf8(std::string* out) {
    // A sequence is at most four bytes; ICU's index is 32-bit whatever the body's size.
    const auto length = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(end_ - p_, 4));
    std::int32_t n = 0;
    UChar32 c;
    U8_NEXT(p_, n, length, c);
    if (c < 0x80) return false;  // ill-formed (negative), or not a multi-byte sequence
    if (out != nullptr) out->append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }

  // Skips the plain bytes (printable ASCII other than '"' and '\\') at the cursor: bodies are mostly
  // long strings, so this scan is most of the check's cost.
  void skip_plain_run(std::string* out) {
    const unsigned char* start = p_;
    p_ += plain_prefix(p_, end_);
    if (out != nullptr)
      out->append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
  }

  bool string(std::string* out) {
    ++p_;  // opening quotation mark
    for (;;) {
      skip_plain_run(out);
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        if (!utf8(out)) return false;
      } else {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        ++p_;
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  JsonMembers* members_;
};

}  // namespace

bool is_strict_json(std::string_view text) noexcept {
  return Checker(text, nullptr).run();
}

std::optional<JsonMembers> read_root_members(std::string_view text) {
  JsonMembers members;
  if (!Checker(text, &members).run()) return std::nullopt;
  return members;
}

}  // namespace quorval::chrome_host
