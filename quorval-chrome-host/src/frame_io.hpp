// Blocking frame writes and the relay of frames from one file descriptor to another (Chrome's pipes
// and the bridge socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "platform.hpp"

namespace quorval::chrome_host {

// Writes the length header and the body completely, in one call where the descriptor takes it all
// (partial writes continue, interrupted calls repeat).
std::expected<void, HostError> write_frame(int fd, Channel channel, std::string_view body);

// One direction of the relay. Frames arrive in one buffer that is reused for the life of the relay:
// a read takes whatever the source has (several small frames, or a large frame in few calls), every
// complete frame in it is checked (length 1 to 900000, decided from the header before its body is
// waited for; the body strict JSON), and the checked frames go out as they came, header and body,
// with one write for the lot. Nothing is copied on the way but the tail of a frame that reached the
// end of the buffer.
class FrameRelay {
 public:
  // Called for a frame above the frame limit but within what a browser may send, with the body's
  // leading `"id"` string when it has one. The frame itself has been dropped; the relay goes on.
  using OversizeHandler = std::function<void(std::optional<std::string_view> id)>;

  // `write_lock`, when given, is held for each write to `to`, so another thread may put its own
  // frames between ours. Without `on_oversize` an oversized frame ends the relay.
  FrameRelay(int from, int to, Channel to_channel, std::mutex* write_lock = nullptr,
             OversizeHandler on_oversize = {});

  // Relays until the source ends (end_of_stream), fails (read_failed), sends a frame that breaks the
  // rules (invalid_message_length, invalid_json: nothing of it is passed on, the frames before it
  // are), or the destination fails (write_failed). Each frame is forwarded as soon as it is complete.
  HostError run();

 private:
  const int from_;
  const int to_;
  const Channel to_channel_;
  std::unique_ptr<char[]> buffer_;
  std::mutex* const write_lock_;
  const OversizeHandler on_oversize_;
  std::size_t start_ = 0;           // first byte not yet forwarded
  std::size_t end_ = 0;             // one past the last byte read
  std::uint64_t discard_left_ = 0;  // bytes of an oversized body still to drop
};

// The most a browser writes in one message to its native host. A frame between the frame limit and
// this is refused alone; a length beyond it is not a browser's and ends the relay.
inline constexpr std::uint32_t kMaxBrowserMessage = 64u * 1024u * 1024u;

// The leading `"id"` member of a body, when the body is an object that starts with a plain string id
// (no escapes, at most 200 bytes): enough to answer for a frame that is never read whole.
std::optional<std::string_view> leading_request_id(std::string_view prefix) noexcept;

// Gives a pipe room for a whole frame, so a large frame passes in one write and one read instead of
// many 64 KiB steps. Best effort: a descriptor that is not a pipe, or a system limit, leaves it as it is.
void widen_pipe(int fd);

}  // namespace quorval::chrome_host
