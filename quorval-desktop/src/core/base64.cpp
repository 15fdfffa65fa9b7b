#include "core/base64.h"

#include <sodium.h>

#include <optional>

namespace quorval::core {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The text's form, checked before libsodium decodes: libsodium 1.0.18 reads every byte from 0x80 up
// as '+' (so "AAAA\x80AAA" would decode like "AAAA+AAA"), and on a refusal it does not say why. Walked
// in text order, so the first fault is the one named.
std::optional<Base64Error> form_error(std::string_view text) {
  if (text.size() % 4 != 0) return Base64Error::bad_length;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (text[i] == '=') return Base64Error::bad_padding;
    if (!in_alphabet(text[i])) return Base64Error::bad_character;
  }
  return std::nullopt;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.pop_back();  // the terminating NUL libsodium writes
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  if (auto e = form_error(text)) return std::unexpected(*e);
  // Nothing to decode: libsodium would be handed a null buffer.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Given a well-formed text, libsodium's original variant keeps the rest of the canonical rules: the
  // padding exact, nothing skipped (no ignore set), the whole text consumed (no end pointer), set bits
  // after the last byte refused, the only refusal left.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected(Base64Error::non_zero_trailing);
  out.resize(len);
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
