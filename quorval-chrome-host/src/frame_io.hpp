// Blocking frame reads and writes on one file descriptor (Chrome's pipes or the bridge socket).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "error.hpp"

namespace quorval::chrome_host {

// One frame body, in a buffer of exactly its length.
struct FrameBody {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

enum class Channel {
  pipe,    // plain write(2)
  socket,  // send(2) with MSG_NOSIGNAL, so a closed peer is an error value, never a signal
};

// Reads exactly 4 + N bytes. The length is checked before anything is allocated, and the body must be
// strict JSON; on invalid_message_length nothing of the body has been read.
std::expected<FrameBody, HostError> read_frame(int fd);

// Writes the length header and the body completely (partial writes continue, interrupted calls repeat).
std::expected<void, HostError> write_frame(int fd, Channel channel, std::string_view body);

}  // namespace quorval::chrome_host
