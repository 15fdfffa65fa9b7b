#include "audio/downmix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "audio/audio_state.h"
#include "audio/fake_backend.h"
#include "core/base64.h"

namespace quorval::audio {
namespace {

std::vector<float> stereo(std::size_t frames, float left, float right) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    v.push_back(left);
    v.push_back(right);
  }
  return v;
}

TEST(Downmix, PicksEveryThirdFrameOf48kAndDropsTheTail) {
  EXPECT_EQ(downmix_to_16k(stereo(480, 0, 0), 2, 48000).size(), 160u);

  // Each frame carries its own index, so every output names the frame it was picked from.
  std::vector<float> frames;
  for (int i = 0; i < 1000; ++i) {
    frames.push_back(static_cast<float>(i) / 1024.0f);
    frames.push_back(static_cast<float>(i) / 1024.0f);
  }
  const auto out = downmix_to_16k(frames, 2, 48000);
  ASSERT_EQ(out.size(), 333u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const float picked = static_cast<float>(3 * k) / 1024.0f;
    ASSERT_EQ(out[k], static_cast<std::int16_t>(picked * 32767.0f)) << "sample " << k;
  }
  EXPECT_EQ(out.back(), static_cast<std::int16_t>(996.0f / 1024.0f * 32767.0f));
}

TEST(Downmix, AveragesClampsAndTruncatesEachPickedFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float left, right;
    std::int16_t expected;
  };
  const Case cases[] = {
      {1.0f, 1.0f, 32767}, {1.5f, 3.0f, 32767},    {-1.0f, -1.0f, -32767}, {-2.0f, -5.0f, -32767},
      {0.5f, 0.5f, 16383}, {-0.5f, -0.5f, -16383}, {1.0f, -1.0f, 0},       {0.5f, 0.0f, 8191},
      {nan, 0.5f, 0},      {nan, nan, 0},          {inf, 0.0f, 32767},     {-inf, 0.0f, -32767},
      {inf, -inf, 0},      {1e-6f, 0.0f, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> three = stereo(3, 0, 0);
    three[0] = c.left;
    three[1] = c.right;
    const auto out = downmix_to_16k(three, 2, 48000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.expected) << "left " << c.left << " right " << c.right;
  }
}

TEST(Downmix, ShortOrDegenerateInputGivesNoSamples) {
  EXPECT_TRUE(downmix_to_16k(stereo(2, 0.5f, 0.5f), 2, 48000).empty());
  EXPECT_TRUE(downmix_to_16k({}, 2, 48000).empty());
  EXPECT_TRUE(downmix_to_16k(stereo(30, 0.5f, 0.5f), 0, 48000).empty());
  EXPECT_TRUE(downmix_to_16k(stereo(30, 0.5f, 0.5f), 2, 0).empty());
  // A dangling channel value is not a frame: 7 values are 3 frames.
  std::vector<float> seven(7, 0.25f);
  EXPECT_EQ(downmix_to_16k(seven, 2, 48000).size(), 1u);
  // Other rates keep the same fixed-ratio pick: 16 kHz passes every frame, mono averages nothing.
  EXPECT_EQ(downmix_to_16k(std::vector<float>(10, 0.5f), 1, 16000), std::vector<std::int16_t>(10, 16383));
}

TEST(ChunkLevel, IsThePeakMagnitudeOverFullScale) {
  EXPECT_EQ(chunk_level({}), 0.0f);
  EXPECT_EQ(chunk_level(std::vector<std::int16_t>(160, 0)), 0.0f);
  EXPECT_EQ(chunk_level(std::vector<std::int16_t>{0, 32767, 5}), 1.0f);
  EXPECT_EQ(chunk_level(std::vector<std::int16_t>{-32767, 100}), 1.0f);
  EXPECT_EQ(chunk_level(std::vector<std::int16_t>{-100, 16383, 2}), 16383.0f / 32767.0f);
}

TEST(AudioChunkJson, HasPcmThenLevelAsTheShortestFloat) {
  struct Case {
    std::vector<std::int16_t> samples;
    std::string json;
  };
  const Case cases[] = {
      {{0, 1, -1, 32767, -32767}, R"({"pcm":"AAABAP///38BgA==","level":1.0})"},
      {{16383}, R"({"pcm":"/z8=","level":0.49998474})"},
      {{0, -100}, R"({"pcm":"AACc/w==","level":0.003051851})"},
      {{0, 0}, R"({"pcm":"AAAAAA==","level":0.0})"},
  };
  for (const Case& c : cases) {
    auto text = encode_audio_chunk(c.samples);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.json);
  }
}

TEST(AudioChunkJson, RoundTripsFromPacketBytesToSamples) {
  // The whole path of one cycle: little-endian float bytes, downmix, chunk text, back to samples.
  const auto bytes = stereo_frames_bytes(stereo(6, 0.25f, 0.75f));
  const auto floats = floats_from_le_bytes(bytes);
  ASSERT_EQ(floats, stereo(6, 0.25f, 0.75f));
  auto text = encode_audio_chunk(downmix_to_16k(floats, 2, 48000));
  ASSERT_TRUE(text.has_value());
  auto chunk = core::read_json_text<AudioChunk>(*text);
  ASSERT_TRUE(chunk.has_value());
  auto pcm = core::base64_decode(chunk->pcm);
  ASSERT_TRUE(pcm.has_value());
  EXPECT_EQ(*pcm, (std::vector<std::uint8_t>{0xFF, 0x3F, 0xFF, 0x3F}));  // two samples of 16383
}

TEST(AudioSources, ListIsTheOneSystemOutputEntryInKeyOrder) {
  auto sources = list_audio_sources();
  ASSERT_TRUE(sources.has_value());
  auto text = core::write_json(*sources);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"x([{"pid":0,"name":"System audio (all output)"}])x");
}

TEST(OpenErrorSentences, NameTheFailedStep) {
  const std::pair<std::string, std::string> cases[] = {
      {open_error::platform_init("x"), "COM init failed: x"},
      {open_error::process_loopback(4321, "x"), "loopback client for pid 4321: x"},
      {open_error::device_enumerator("x"), "device enumerator: x"},
      {open_error::default_render_device("x"), "default render device: x"},
      {open_error::audio_client("x"), "get_iaudioclient: x"},
      {open_error::initialize_client("x"), "initialize_client: x"},
      {open_error::buffer_event("x"), "set_get_eventhandle: x"},
      {open_error::capture_client("x"), "get_audiocaptureclient: x"},
      {open_error::start_stream("x"), "start_stream: x"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quorval::audio
