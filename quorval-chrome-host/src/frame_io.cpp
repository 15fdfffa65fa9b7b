#include "frame_io.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <quorval/bridge_frame.hpp>

#include "json_check.hpp"
#include "platform.hpp"

namespace quorval::chrome_host {
namespace {

// Room for the largest frame; most of it is never touched unless such frames come.
constexpr std::size_t kBufferSize = bridge_frame::kHeaderSize + bridge_frame::kMaxLength;

std::expected<void, HostError> write_all(int fd, Channel channel, platform::Bytes* next, int left) {
  while (left > 0) {
    const std::ptrdiff_t n = platform::write_some(fd, channel, next, left);
    if (n <= 0) return std::unexpected(HostError::write_failed);
    auto written = static_cast<std::size_t>(n);
    while (left > 0 && written >= next->size) {
      written -= next->size;
      ++next;
      --left;
    }
    if (left > 0) {
      next->data += written;
      next->size -= written;
    }
  }
  return {};
}

}  // namespace

std::expected<void, HostError> write_frame(int fd, Channel channel, std::string_view body) {
  auto header = bridge_frame::header_for(body.size());
  if (!header) return std::unexpected(HostError::invalid_message_length);
  platform::Bytes parts[2] = {{reinterpret_cast<const char*>(header->data()), header->size()},
                              {body.data(), body.size()}};
  return write_all(fd, channel, parts, 2);
}

FrameRelay::FrameRelay(int from, int to, Channel to_channel, std::mutex* write_lock,
                       OversizeHandler on_oversize)
    : from_(from),
      to_(to),
      to_channel_(to_channel),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)),
      write_lock_(write_lock),
      on_oversize_(std::move(on_oversize)) {}

std::optional<std::string_view> leading_request_id(std::string_view prefix) noexcept {
  std::size_t i = 0;
  auto space = [&] {
    while (i < prefix.size() &&
           (prefix[i] == ' ' || prefix[i] == '\t' || prefix[i] == '\n' || prefix[i] == '\r'))
      ++i;
  };
  auto take = [&](std::string_view word) {
    if (prefix.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  space();
  if (!take("{")) return std::nullopt;
  space();
  if (!take("\"id\"")) return std::nullopt;
  space();
  if (!take(":")) return std::nullopt;
  space();
  if (!take("\"")) return std::nullopt;
  const std::size_t begin = i;
  while (i < prefix.size() && i - begin <= 200) {
    const auto c = static_cast<unsigned char>(prefix[i]);
    if (c == '"') return prefix.substr(begin, i - begin);
    if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    ++i;
  }
  return std::nullopt;
}

HostError FrameRelay::run() {
  char* const buffer = buffer_.get();
  // A frame's first bytes, enough to find its request id, before an oversized one is dropped.
  constexpr std::size_t kIdPrefix = 256;
  for (;;) {
    if (discard_left_ > 0) {
      const std::size_t drop =
          static_cast<std::size_t>(std::min<std::uint64_t>(discard_left_, end_ - start_));
      start_ += drop;
      discard_left_ -= drop;
    }
    // Check the complete frames in hand, in order; stop at the first incomplete or bad one.
    std::size_t checked = start_;
    std::optional<HostError> bad;
    std::optional<std::uint32_t> oversized;
    while (discard_left_ == 0 && end_ - checked >= bridge_frame::kHeaderSize) {
      bridge_frame::Header header;
      std::memcpy(header.data(), buffer + checked, header.size());
      const std::uint32_t length = bridge_frame::decode_length(header);
      if (on_oversize_ && length > bridge_frame::kMaxLength && length <= kMaxBrowserMessage) {
        // Waits for the first bytes of the body only; the rest is dropped as it comes.
        if (end_ - checked - bridge_frame::kHeaderSize < kIdPrefix) break;
        oversized = length;
        break;
      }
      if (!bridge_frame::is_valid_length(length)) {
        bad = HostError::invalid_message_length;
        break;
      }
      if (end_ - checked - bridge_frame::kHeaderSize < length) break;
      if (!is_strict_json({buffer + checked + bridge_frame::kHeaderSize, length})) {
        bad = HostError::invalid_json;
        break;
      }
      checked += bridge_frame::kHeaderSize + length;
    }
    // The checked frames go out before a bad one ends the relay, as they would have one by one.
    if (checked > start_) {
      platform::Bytes part{buffer + start_, checked - start_};
      std::unique_lock<std::mutex> hold;
      if (write_lock_ != nullptr) hold = std::unique_lock<std::mutex>(*write_lock_);
      if (auto w = write_all(to_, to_channel_, &part, 1); !w) return w.error();
      start_ = checked;
    }
    if (bad) return *bad;
    if (oversized) {
      // Refused alone: its sender hears of it and the frames after it go on.
      const char* body = buffer + start_ + bridge_frame::kHeaderSize;
      on_oversize_(leading_request_id({body, kIdPrefix}));
      const std::size_t in_hand =
          std::min<std::size_t>(*oversized, end_ - start_ - bridge_frame::kHeaderSize);
      start_ += bridge_frame::kHeaderSize + in_hand;
      discard_left_ = *oversized - in_hand;
      continue;
    }

    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (end_ == kBufferSize) {
      // The frame in hand runs to the end of the buffer: its start moves to the front, where any
      // frame fits whole.
      std::memmove(buffer, buffer + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // A relay joins a pipe and the socket: it reads from the one it does not write to.
    const Channel from_channel = to_channel_ == Channel::socket ? Channel::pipe : Channel::socket;
    const std::ptrdiff_t n = platform::read_some(from_, from_channel, buffer + end_, kBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return HostError::end_of_stream;
    } else {
      return HostError::read_failed;
    }
  }
}

void widen_pipe(int fd) {
  platform::widen_pipe(fd, kBufferSize);
}

}  // namespace quorval::chrome_host
