#include "core/content_decoding.h"

#include <array>
#include <string>

#include <brotli/decode.h>
#include <zlib.h>

namespace quorval::core {

namespace {

constexpr std::size_t kPiece = 16 * 1024;

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

NetError bad_body() {
  return {NetErrorKind::protocol, "The response body is not valid in the coding the server named."};
}

NetError too_large(std::size_t cap) {
  return {NetErrorKind::too_large,
          "The decoded response body is larger than " + std::to_string(cap) + " bytes."};
}

class ZlibDecoder final : public BodyDecoder {
 public:
  explicit ZlibDecoder(std::size_t cap) : cap_(cap) {
    // 15 + 32: the window of either a gzip or a zlib header, detected from the first bytes ("deflate"
    // is the zlib format in HTTP).
    ok_ = inflateInit2(&z_, 15 + 32) == Z_OK;
  }
  ~ZlibDecoder() override {
    if (ok_) inflateEnd(&z_);
  }
  std::expected<void, NetError> feed(std::string_view encoded, const DecodedSink& sink) override {
    if (!ok_) return std::unexpected(NetError{NetErrorKind::io, "The response body could not be decoded."});
    if (encoded.empty()) return {};
    if (ended_) return std::unexpected(bad_body());
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    z_.avail_in = static_cast<uInt>(encoded.size());
    std::array<char, kPiece> out{};
    // Round again while input is left or the last piece came out full (output may be pending).
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::unexpected(bad_body());
      std::size_t got = out.size() - z_.avail_out;
      if (got > cap_ - produced_) return std::unexpected(too_large(cap_));
      produced_ += got;
      if (got > 0) {
        if (auto taken = sink(std::string_view(out.data(), got)); !taken) return taken;
      }
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc == Z_BUF_ERROR && got == 0) break;
    } while (!ended_ && (z_.avail_in > 0 || z_.avail_out == 0));
    // Bytes after the end of the coded stream: not a body this coding can have.
    if (ended_ && z_.avail_in > 0) return std::unexpected(bad_body());
    return {};
  }
  std::expected<void, NetError> finish() override {
    if (!ended_) return std::unexpected(bad_body());
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::size_t cap_;
  std::size_t produced_ = 0;
};

class BrotliBodyDecoder final : public BodyDecoder {
 public:
  explicit BrotliBodyDecoder(std::size_t cap)
      : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)), cap_(cap) {}
  ~BrotliBodyDecoder() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  std::expected<void, NetError> feed(std::string_view encoded, const DecodedSink& sink) override {
    if (!state_)
      return std::unexpected(NetError{NetErrorKind::io, "The response body could not be decoded."});
    if (encoded.empty()) return {};
    if (ended_) return std::unexpected(bad_body());
    const auto* in = reinterpret_cast<const std::uint8_t*>(encoded.data());
    std::size_t avail_in = encoded.size();
    std::array<std::uint8_t, kPiece> out{};
    for (;;) {
      std::uint8_t* next_out = out.data();
      std::size_t avail_out = out.size();
      auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &in, &avail_out, &next_out, nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR) return std::unexpected(bad_body());
      std::size_t got = out.size() - avail_out;
      if (got > cap_ - produced_) return std::unexpected(too_large(cap_));
      produced_ += got;
      if (got > 0) {
        auto taken = sink(std::string_view(reinterpret_cast<const char*>(out.data()), got));
        if (!taken) return taken;
      }
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        if (avail_in > 0) return std::unexpected(bad_body());
        return {};
      }
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return {};
      // NEEDS_MORE_OUTPUT: go round with a fresh piece.
    }
  }
  std::expected<void, NetError> finish() override {
    if (!ended_) return std::unexpected(bad_body());
    return {};
  }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
  std::size_t cap_;
  std::size_t produced_ = 0;
};

}  // namespace

std::expected<ContentCoding, NetError> content_coding(std::optional<std::string_view> field) {
  if (!field) return ContentCoding::identity;
  auto value = lower_trimmed(*field);
  if (value.empty() || value == "identity") return ContentCoding::identity;
  if (value == "gzip" || value == "x-gzip") return ContentCoding::gzip;
  if (value == "deflate") return ContentCoding::deflate;
  if (value == "br") return ContentCoding::br;
  return std::unexpected(
      NetError{NetErrorKind::protocol, "The response is in a content coding the program cannot read."});
}

std::unique_ptr<BodyDecoder> BodyDecoder::create(ContentCoding coding, std::size_t max_decoded) {
  switch (coding) {
    case ContentCoding::identity:
      return nullptr;
    case ContentCoding::gzip:
    case ContentCoding::deflate:
      return std::make_unique<ZlibDecoder>(max_decoded);
    case ContentCoding::br:
      return std::make_unique<BrotliBodyDecoder>(max_decoded);
  }
  return nullptr;
}

}  // namespace quorval::core
