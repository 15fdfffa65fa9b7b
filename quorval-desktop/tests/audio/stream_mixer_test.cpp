#include "audio/stream_mixer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/downmix.h"
#include "audio/fake_backend.h"

namespace quorval::audio {
namespace {

// `n` stereo frames whose left and right samples are both `v`.
std::vector<std::uint8_t> frames(std::size_t n, float v) {
  return stereo_frames_bytes(std::vector<float>(n * 2, v));
}

// The mixed frames' left samples.
std::vector<float> lefts(const std::vector<std::uint8_t>& bytes) {
  const auto floats = floats_from_le_bytes(bytes);
  std::vector<float> out;
  for (std::size_t i = 0; i < floats.size(); i += 2) out.push_back(floats[i]);
  return out;
}

constexpr std::size_t kLag = 4;

TEST(StreamMixer, AddsStreamsFrameByFrameAndWaitsForTheSlowerOne) {
  StreamMixer mixer(kLag);
  mixer.add(1);
  mixer.add(2);
  mixer.push(1, frames(3, 0.25f));
  std::vector<std::uint8_t> out;
  // Stream 2 has delivered nothing yet and is not far behind: nothing is mixed.
  EXPECT_EQ(mixer.mix(out), 0u);
  EXPECT_TRUE(out.empty());

  mixer.push(2, frames(2, 0.5f));
  EXPECT_EQ(mixer.mix(out), 2u);
  EXPECT_EQ(lefts(out), (std::vector<float>{0.75f, 0.75f}));

  // Stream 1's third frame waited and comes first. Right channels stay apart from left ones, and the
  // sum is not clamped (the downmix clamps).
  out.clear();
  mixer.push(1, stereo_frames_bytes({0.75f, -0.5f}));
  mixer.push(2, stereo_frames_bytes({0.5f, -0.25f, 1.0f, 1.0f}));
  EXPECT_EQ(mixer.mix(out), 2u);
  EXPECT_EQ(floats_from_le_bytes(out), (std::vector<float>{0.75f, 0.0f, 1.75f, 0.5f}));
}

TEST(StreamMixer, StopsWaitingForAStreamThatFallsTooFarBehind) {
  struct Case {
    std::size_t ahead;
    std::size_t mixed;
  };
  // One stream ahead by `ahead` frames, the other silent: only the frames beyond the lag bound go.
  for (const Case& c : {Case{kLag, 0}, Case{kLag + 1, 1}, Case{kLag + 6, 6}}) {
    StreamMixer mixer(kLag);
    mixer.add(1);
    mixer.add(2);
    mixer.push(1, frames(c.ahead, 0.5f));
    std::vector<std::uint8_t> out;
    EXPECT_EQ(mixer.mix(out), c.mixed) << c.ahead;
    EXPECT_EQ(lefts(out), std::vector<float>(c.mixed, 0.5f)) << c.ahead;
  }
}

TEST(StreamMixer, AnEndedStreamIsDrainedThenForgotten) {
  StreamMixer mixer(kLag);
  mixer.add(1);
  mixer.add(2);
  mixer.push(1, frames(2, 0.25f));
  mixer.push(2, frames(3, 0.5f));
  mixer.end(1);
  // Pushes after the end are ignored, and an ended stream holds nothing up.
  mixer.push(1, frames(5, 1.0f));
  std::vector<std::uint8_t> out;
  EXPECT_EQ(mixer.mix(out), 3u);
  EXPECT_EQ(lefts(out), (std::vector<float>{0.75f, 0.75f, 0.5f}));
  EXPECT_EQ(mixer.size(), 1u);

  // With no live stream left, whatever remains is mixed out at once.
  mixer.push(2, frames(1, 0.5f));
  mixer.end(2);
  out.clear();
  EXPECT_EQ(mixer.mix(out), 1u);
  EXPECT_EQ(mixer.size(), 0u);
  EXPECT_EQ(mixer.mix(out), 0u);
}

TEST(StreamMixer, PartialFramesWaitAndGapsCountAsSilence) {
  StreamMixer mixer(kLag);
  mixer.add(7);
  const auto one = frames(2, 0.5f);
  mixer.push(7, std::span(one).first(11));  // a frame and three bytes
  std::vector<std::uint8_t> out;
  EXPECT_EQ(mixer.mix(out), 1u);
  mixer.push(7, std::span(one).subspan(11));
  mixer.push_silence(7, 8);
  EXPECT_EQ(mixer.mix(out), 2u);
  EXPECT_EQ(lefts(out), (std::vector<float>{0.5f, 0.5f, 0.0f}));
  // An unknown stream is ignored.
  mixer.push(8, one);
  EXPECT_EQ(mixer.mix(out), 0u);
}

}  // namespace
}  // namespace quorval::audio
