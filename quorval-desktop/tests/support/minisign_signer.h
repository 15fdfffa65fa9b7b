#pragma once

// Makes minisign key pairs and signatures at test time, so no private key is ever committed.

#include <array>
#include <string>
#include <string_view>

#include <sodium.h>

namespace quorval::config::testing {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }
  ~MinisignSigner() { sodium_memzero(secret_key_.data(), secret_key_.size()); }
  MinisignSigner(const MinisignSigner&) = delete;
  MinisignSigner& operator=(const MinisignSigner&) = delete;

  // Base64 of the public-key file, the form the updater settings carry.
  std::string public_key_setting() const {
    std::string line = "Ed" + bytes(key_id_) + bytes(public_key_);
    return to_base64("untrusted comment: minisign public key test\n" + to_base64(line) + "\n");
  }

  // Base64 of a signature file over `data`; `prehashed` picks "ED" (BLAKE2b-512) over legacy "Ed".
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1760000000\tfile:quorval.tar.gz") const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), secret_key_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), secret_key_.data());
    }
    std::string global_message = bytes(sig) + std::string(trusted_comment);
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                         secret_key_.data());
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       to_base64(std::string(prehashed ? "ED" : "Ed") + bytes(key_id_) + bytes(sig)) + "\n" +
                       "trusted comment: " + std::string(trusted_comment) + "\n" + to_base64(bytes(global)) +
                       "\n";
    return to_base64(file);
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace quorval::config::testing
