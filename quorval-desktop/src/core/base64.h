#pragma once

// Canonical base64: the standard alphabet (A-Z a-z 0-9 + /) with '=' padding to a multiple of four.
// Decoding accepts only what encoding produces: no white space, no missing or extra padding, no
// padding inside the text, and no set bits after the last whole byte ("QR==" is refused, "QQ==" is
// "A"). So one byte string has exactly one text, which sealed tokens rely on.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::core {

enum class Base64Error : std::uint8_t {
  bad_length,         // not a multiple of four
  bad_character,      // outside the alphabet (white space included)
  bad_padding,        // '=' where it may not stand, or more than two
  non_zero_trailing,  // bits after the last byte are set
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// A short English description of a decoding error ("invalid base64 padding").
std::string_view base64_error_text(Base64Error e) noexcept;

}  // namespace quorval::core
