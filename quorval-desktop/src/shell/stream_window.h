#pragma once

// The flow control of a page's message stream, apart from its socket: the page's runtime counts the
// bytes it consumed and says so, and no more than a window of bytes is ever out with the page
// unacknowledged, since the engine takes from the socket whatever the page's script does. What waits
// beyond the window stays here, up to a cap. Messages are kept whole until the page has acknowledged
// their last byte, so a stream given up can hand back, in order, every message the page may not have.
// Not thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::shell {

struct PageStreamLimits {
  std::size_t window = 4 * 1024 * 1024;  // out with the page unacknowledged
  std::size_t cap = 256 * 1024 * 1024;   // not acknowledged: out with the page or waiting
  // With messages waiting, no acknowledgement for this long: the page stopped reading.
  std::chrono::milliseconds stall{30'000};
};

class StreamWindow {
 public:
  StreamWindow(std::size_t window, std::size_t cap) : window_(window), cap_(cap) {}

  // Queues `message` (no line break in it) and a line break; false, with nothing queued, when the
  // bytes not acknowledged would pass the cap.
  bool push(std::string_view message);
  // The bytes that may go to the page now: the next ones not written, within the window.
  std::string_view ready() const;
  void wrote(std::size_t n);
  // The page's count of the bytes it consumed since the stream opened. False when no stream could
  // have that count (fewer than before, or more than were written); nothing changes then.
  bool acknowledge(std::uint64_t consumed);
  // Whether something queued waits for the page to acknowledge.
  bool backlogged() const { return end_ > written_ && written_ - acked_ >= window_; }
  // Whether the page holds bytes it has not acknowledged, or bytes wait to be written.
  bool outstanding() const { return end_ > acked_; }
  std::uint64_t acknowledged() const { return acked_; }
  // The bytes kept in memory.
  std::size_t kept_bytes() const { return bytes_.size(); }

  struct Unconsumed {
    std::uint64_t index;  // the message's place on the stream, from 0
    std::string message;
  };
  // The messages not acknowledged whole, oldest first, without their line breaks; nothing is
  // queued afterwards.
  std::vector<Unconsumed> take_unconsumed();

 private:
  const std::size_t window_;
  const std::size_t cap_;
  std::string bytes_;          // of the stream from base_ on
  std::uint64_t base_ = 0;     // stream offset of bytes_[0]
  std::uint64_t written_ = 0;  // stream offset: what went to the socket
  std::uint64_t acked_ = 0;    // stream offset: what the page said it consumed
  std::uint64_t end_ = 0;      // stream offset: the end of what was queued
  std::uint64_t next_index_ = 0;
  struct Start {
    std::uint64_t offset;
    std::uint64_t index;
  };
  std::deque<Start> kept_;  // the messages not acknowledged whole
};

}  // namespace quorval::shell
