#include "core/identifier_match.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/unicode.h"

namespace quorval::core {

namespace {

bool is_token_char(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// True when `needle` (not empty) occurs as a contiguous run in `haystack`.
bool contains_run(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
  if (needle.empty() || needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::size_t token_chars(const std::vector<std::string>& tokens) {
  std::size_t n = 0;
  for (const auto& t : tokens)
    for (unsigned char c : t) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::vector<std::string> text_tokens(std::string_view text) {
  const std::string lower = to_lower(text);
  std::vector<std::string> tokens;
  std::string current;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto length = static_cast<std::int32_t>(lower.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (is_token_char(c)) {
      current.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

IdentifierMatch::IdentifierMatch(std::string_view text) : text_(text_tokens(text)) {}

bool IdentifierMatch::shows(std::string_view value) {
  auto needle = text_tokens(value);
  if (token_chars(needle) < kMinIdentifierChars || !contains_run(text_, needle)) return false;
  for (const auto& earlier : seen_)
    if (contains_run(earlier, needle) || contains_run(needle, earlier)) return false;
  seen_.push_back(std::move(needle));
  return true;
}

}  // namespace quorval::core
