#include "frame_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <quorval/bridge_frame.hpp>

#include "json_check.hpp"

namespace quorval::chrome_host {
namespace {

// Room for the largest frame; most of it is never touched unless such frames come.
constexpr std::size_t kBufferSize = bridge_frame::kHeaderSize + bridge_frame::kMaxLength;

ssize_t write_some(int fd, Channel channel, iovec* parts, int count) {
  if (channel == Channel::socket) {
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  }
  return ::writev(fd, parts, count);
}

std::expected<void, HostError> write_all(int fd, Channel channel, iovec* next, int left) {
  while (left > 0) {
    const ssize_t n = write_some(fd, channel, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(HostError::write_failed);
    }
    if (n == 0) return std::unexpected(HostError::write_failed);
    auto written = static_cast<std::size_t>(n);
    while (left > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return {};
}

}  // namespace

std::expected<void, HostError> write_frame(int fd, Channel channel, std::string_view body) {
  auto header = bridge_frame::header_for(body.size());
  if (!header) return std::unexpected(HostError::invalid_message_length);
  iovec parts[2] = {{header->data(), header->size()}, {const_cast<char*>(body.data()), body.size()}};
  return write_all(fd, channel, parts, 2);
}

FrameRelay::FrameRelay(int from, int to, Channel to_channel)
    : from_(from),
      to_(to),
      to_channel_(to_channel),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

HostError FrameRelay::run() {
  char* const buffer = buffer_.get();
  for (;;) {
    // Check the complete frames in hand, in order; stop at the first incomplete or bad one.
    std::size_t checked = start_;
    std::optional<HostError> bad;
    while (end_ - checked >= bridge_frame::kHeaderSize) {
      bridge_frame::Header header;
      std::memcpy(header.data(), buffer + checked, header.size());
      const std::uint32_t length = bridge_frame::decode_length(header);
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
      iovec part{buffer + start_, checked - start_};
      if (auto w = write_all(to_, to_channel_, &part, 1); !w) return w.error();
      start_ = checked;
    }
    if (bad) return *bad;

    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (end_ == kBufferSize) {
      // The frame in hand runs to the end of the buffer: its start moves to the front, where any
      // frame fits whole.
      std::memmove(buffer, buffer + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    const ssize_t n = ::read(from_, buffer + end_, kBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return HostError::end_of_stream;
    } else if (errno != EINTR) {
      return HostError::read_failed;
    }
  }
}

void widen_pipe(int fd) {
  // The kernel rounds up to a power of two pages; an unprivileged process may go up to
  // /proc/sys/fs/pipe-max-size (1 MiB by default).
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kBufferSize));
}

}  // namespace quorval::chrome_host
