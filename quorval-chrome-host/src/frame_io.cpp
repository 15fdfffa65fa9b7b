#include "frame_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <quorval/bridge_frame.hpp>

#include "json_check.hpp"

namespace quorval::chrome_host {
namespace {

std::expected<void, HostError> read_exact(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(HostError::end_of_stream);
    } else if (errno != EINTR) {
      return std::unexpected(HostError::read_failed);
    }
  }
  return {};
}

}  // namespace

std::expected<FrameBody, HostError> read_frame(int fd) {
  bridge_frame::Header header{};
  if (auto r = read_exact(fd, reinterpret_cast<char*>(header.data()), header.size()); !r) {
    return std::unexpected(r.error());
  }
  const std::uint32_t length = bridge_frame::decode_length(header);
  if (!bridge_frame::is_valid_length(length)) return std::unexpected(HostError::invalid_message_length);
  FrameBody body{std::make_unique_for_overwrite<char[]>(length), length};
  if (auto r = read_exact(fd, body.bytes.get(), body.size); !r) return std::unexpected(r.error());
  if (!is_strict_json(body.view())) return std::unexpected(HostError::invalid_json);
  return body;
}

std::expected<void, HostError> write_frame(int fd, Channel channel, std::string_view body) {
  auto header = bridge_frame::header_for(body.size());
  if (!header) return std::unexpected(HostError::invalid_message_length);
  iovec parts[2] = {{header->data(), header->size()}, {const_cast<char*>(body.data()), body.size()}};
  iovec* next = parts;
  int left = 2;
  while (left > 0) {
    ssize_t n;
    if (channel == Channel::socket) {
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = static_cast<std::size_t>(left);
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      n = ::writev(fd, next, left);
    }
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

}  // namespace quorval::chrome_host
