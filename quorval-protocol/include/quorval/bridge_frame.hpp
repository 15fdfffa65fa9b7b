// The bridge frame: a 4-byte unsigned little-endian length (1 to 900000), then that many bytes of one
// JSON value. Shared by the native-messaging host and the desktop program's bridge; it knows nothing of
// sockets or JSON, only the length header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorval::bridge_frame {

inline constexpr std::uint32_t kMinLength = 1;
inline constexpr std::uint32_t kMaxLength = 900000;
inline constexpr std::size_t kHeaderSize = 4;
// Levels of nested arrays and objects a frame's JSON value may hold: 128 passes, 129 is refused. The
// desktop program and the host both check against this one limit, so a frame one side accepts never
// ends the other side's relay.
inline constexpr std::size_t kMaxNestingDepth = 128;

using Header = std::array<unsigned char, kHeaderSize>;

enum class FrameError {
  invalid_length,  // 0 or above kMaxLength
};

constexpr bool is_valid_length(std::uint64_t length) noexcept {
  return length >= kMinLength && length <= kMaxLength;
}

constexpr Header encode_length(std::uint32_t length) noexcept {
  return {static_cast<unsigned char>(length & 0xffu), static_cast<unsigned char>((length >> 8) & 0xffu),
          static_cast<unsigned char>((length >> 16) & 0xffu),
          static_cast<unsigned char>((length >> 24) & 0xffu)};
}

constexpr std::uint32_t decode_length(std::span<const unsigned char, kHeaderSize> header) noexcept {
  return static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
         (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
}

// The header for a body of `body_size` bytes; refused for an empty or oversized body, so a caller never
// puts a frame on the wire that its peer must reject.
constexpr std::expected<Header, FrameError> header_for(std::size_t body_size) noexcept {
  if (!is_valid_length(body_size)) return std::unexpected(FrameError::invalid_length);
  return encode_length(static_cast<std::uint32_t>(body_size));
}

// Header and body in one buffer, for callers that send a frame with one write.
inline std::expected<std::string, FrameError> encode_frame(std::string_view body) {
  auto header = header_for(body.size());
  if (!header) return std::unexpected(header.error());
  std::string out;
  out.reserve(kHeaderSize + body.size());
  out.append(reinterpret_cast<const char*>(header->data()), header->size());
  out.append(body);
  return out;
}

}  // namespace quorval::bridge_frame
