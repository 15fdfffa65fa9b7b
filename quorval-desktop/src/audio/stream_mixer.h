#pragma once

// Mixes several record streams of 48 kHz stereo float frames that run on one clock (the streams of
// one output device) into one stream of the same format, the way the device itself mixes them: the
// samples of the streams are added.
//
// The streams deliver their frames in separate packets, so at any moment one may be a little ahead of
// another. A mix takes only the frames that every live stream has delivered, so the streams stay
// aligned; but a stream that falls more than `max_lag_frames` behind the one furthest ahead (paused,
// or stalled) is not waited for: it counts as silent for the excess, and what it delivers later is
// mixed from then on. An ended stream holds nothing up; what it delivered before it ended is still
// mixed, and it is forgotten once drained.
//
// Threads: not thread-safe; its owner guards it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace quorval::audio {

class StreamMixer {
 public:
  using SourceId = std::uint64_t;

  explicit StreamMixer(std::size_t max_lag_frames);

  // A new live stream; adding a known id does nothing.
  void add(SourceId id);
  // The stream's next bytes (little-endian float frames; a partial frame waits for its rest).
  // Unknown or ended ids are ignored.
  void push(SourceId id, std::span<const std::uint8_t> bytes);
  // `bytes` of silence, for a gap the server reported instead of data.
  void push_silence(SourceId id, std::size_t bytes);
  // The stream delivers nothing more.
  void end(SourceId id);

  // Appends the frames that are ready, mixed, as little-endian float frames; returns how many.
  std::size_t mix(std::vector<std::uint8_t>& out);

  // Streams still known (live, or ended with frames left).
  std::size_t size() const { return sources_.size(); }

 private:
  struct Source {
    std::vector<std::uint8_t> bytes;  // undelivered bytes, whole frames first
    bool ended = false;
  };

  const std::size_t max_lag_frames_;
  std::map<SourceId, Source> sources_;
  std::vector<float> sum_;  // scratch, kept to avoid an allocation per mix
};

}  // namespace quorval::audio
