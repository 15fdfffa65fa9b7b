#include "core/base64.h"

#include <array>

namespace quorval::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::bad_length);
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t quad_pad = last ? pad : 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (j >= 4 - quad_pad) {
        n <<= 6;  // a padding character, checked above
        continue;
      }
      if (c == '=') return std::unexpected(Base64Error::bad_padding);
      auto v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) return std::unexpected(Base64Error::bad_character);
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // The bits after the last whole byte must be zero, or two texts would decode alike.
    if (quad_pad == 1 && (n & 0xFF) != 0) return std::unexpected(Base64Error::non_zero_trailing);
    if (quad_pad == 2 && (n & 0xFFFF) != 0) return std::unexpected(Base64Error::non_zero_trailing);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (quad_pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (quad_pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::string_view base64_error_text(Base64Error e) noexcept {
  switch (e) {
    case Base64Error::bad_length:
      return "invalid base64 length";
    case Base64Error::bad_character:
      return "invalid base64 character";
    case Base64Error::bad_padding:
      return "invalid base64 padding";
    case Base64Error::non_zero_trailing:
      return "invalid base64 trailing bits";
  }
  return "invalid base64";
}

}  // namespace quorval::core
