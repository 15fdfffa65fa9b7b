#pragma once

// Unicode text helpers on ICU. Texts are UTF-8; a "character" is one Unicode scalar value (code point).
// Ill-formed input is tolerated: each ill-formed sequence counts as one character and every function
// keeps it as it is (never splitting a well-formed character around it).

#include <cstddef>
#include <string>
#include <string_view>

namespace quorval::core {

// Full lower-casing by Unicode's default (root) rules, which may change a text's length ("İ" becomes
// "i̇", two characters).
std::string to_lower(std::string_view text);

// Unicode's White_Space property (space, tab, line breaks, no-break space, ideographic space ...).
bool is_white_space(char32_t c) noexcept;

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;

// True when `text` is empty or holds only White_Space characters.
bool is_blank(std::string_view text) noexcept;

// Number of characters of `text`.
std::size_t char_count(std::string_view text) noexcept;

// The longest prefix of `text` holding at most `max_chars` characters.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars) noexcept;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) noexcept;

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// cut-off sequence. Noncharacters (U+FFFE, U+FFFF ...) are characters and pass. The one validator of
// the program and its helper: every reader of outside text asks it.
bool is_valid_utf8(std::string_view text) noexcept;

// `bytes` as UTF-8 text: each ill-formed sequence (maximal subpart) becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace quorval::core
