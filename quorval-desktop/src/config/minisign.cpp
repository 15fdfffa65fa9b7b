#include "config/minisign.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

namespace quorval::config {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The file text itself, or the text that `input` is the Base64 of.
std::optional<std::string> file_text(std::string_view input) {
  input = trim(input);
  if (input.starts_with(kUntrusted)) return std::string(input);
  auto decoded = from_base64(input);
  if (decoded && std::string_view(*decoded).starts_with(kUntrusted)) return decoded;
  return std::nullopt;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

const unsigned char* uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto file = file_text(text);
  if (!file) return std::unexpected("The update key is not a minisign public key.");
  auto lines = lines_of(*file);
  if (lines.size() < 2) return std::unexpected("The update key has no key line.");
  auto key_line = from_base64(trim(lines[1]));
  if (!key_line || key_line->size() != 42 || !key_line->starts_with("Ed")) {
    return std::unexpected("The update key's key line is not an Ed25519 minisign key.");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), key_line->data() + 2, 8);
  std::memcpy(key.key.data(), key_line->data() + 10, 32);
  return key;
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                                        std::string_view signature) {
  if (!sodium_ready()) return std::unexpected("The signature check could not start.");
  auto file = file_text(signature);
  if (!file) return std::unexpected("The update signature is not a minisign signature.");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("The update signature is not a minisign signature.");
  }
  auto sig = from_base64(trim(lines[1]));
  if (!sig || sig->size() != 74) return std::unexpected("The update signature is not a minisign signature.");
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return std::unexpected("The update signature uses an unknown algorithm.");
  }
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected("The update signature was made with another key.");
  }
  const auto* raw_sig = uchars(*sig) + 10;

  bool valid = false;
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), uchars(data), data.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(raw_sig, hash.data(), hash.size(), key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(raw_sig, uchars(data), data.size(), key.key.data()) == 0;
  }
  if (!valid) return std::unexpected("The update signature does not match the package.");

  // The trusted comment is signed together with the signature, so it cannot be swapped.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = from_base64(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("The update signature's trusted comment is not signed.");
  }
  std::string signed_part(std::string_view(*sig).substr(10, 64));
  signed_part += comment;
  if (crypto_sign_verify_detached(uchars(*global), uchars(signed_part), signed_part.size(), key.key.data()) !=
      0) {
    return std::unexpected("The update signature's trusted comment does not verify.");
  }
  return std::string(comment);
}

}  // namespace quorval::config
