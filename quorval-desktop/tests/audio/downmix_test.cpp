#include "audio/downmix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <span>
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

// Stereo frames of a sine of `hz` at 48 kHz, the same in both channels.
std::vector<float> stereo_tone(double hz, double seconds, float amplitude = 0.5f) {
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<float> v;
  v.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
    v.push_back(s);
    v.push_back(s);
  }
  return v;
}

// Feeds the values in pieces whose sizes cycle through odd counts (partial frames included), as the
// sound server's packets vary.
std::vector<std::int16_t> in_odd_pieces(Downmixer& d, std::span<const float> values) {
  static constexpr std::size_t kSizes[] = {961, 3, 1, 127, 4095, 2, 599, 17, 960};
  std::vector<std::int16_t> out;
  for (std::size_t at = 0, k = 0; at < values.size(); ++k) {
    const std::size_t n = std::min(kSizes[k % std::size(kSizes)], values.size() - at);
    const auto part = d.downmix_to_16k(values.subspan(at, n));
    out.insert(out.end(), part.begin(), part.end());
    at += n;
  }
  return out;
}

double rms(std::span<const std::int16_t> s) {
  double sum = 0;
  for (auto x : s) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

TEST(Downmix, KeepsSixteenThousandSamplesASecondWhateverThePacketSizes) {
  Downmixer d(2, 48000);
  const auto out = in_odd_pieces(d, stereo_tone(440, 10));
  EXPECT_NEAR(static_cast<double>(out.size()), 160000.0, 1.0);

  // Whole packets of 10 ms give 160 samples each once the filter is filled, none lost at the seams.
  Downmixer packets(2, 48000);
  const auto ten_ms = stereo(480, 0.25f, 0.25f);
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) total += packets.downmix_to_16k(ten_ms).size();
  EXPECT_NEAR(static_cast<double>(total), 16000.0, 1.0);
}

TEST(Downmix, LowPassesAboveEightKilohertzBeforeDecimating) {
  // Equal tones at 48 kHz: 12 kHz would fold to 4 kHz without a filter and come out as loud as 1 kHz.
  // The first 50 ms (the filter filling) are left out of the measure.
  const auto level = [](double hz) {
    Downmixer d(2, 48000);
    const auto out = in_odd_pieces(d, stereo_tone(hz, 1));
    return rms(std::span(out).subspan(800));
  };
  const double pass = level(1000);
  const double alias = level(12000);
  const double attenuation_db = 20 * std::log10(pass / std::max(alias, 1e-9));
  std::printf("1 kHz rms %.1f, 12 kHz rms %.3f (%s)\n", pass, alias,
              alias > 0 ? std::to_string(attenuation_db).append(" dB").c_str() : "below one step of 16 bits");
  EXPECT_NEAR(pass, 0.5 * 32767 / std::sqrt(2.0), 0.05 * 0.5 * 32767);  // the pass band keeps its level
  EXPECT_GE(attenuation_db, 40.0);
  // The speech band below 4 kHz keeps its level too.
  EXPECT_GT(level(3500), 0.9 * pass);
}

TEST(Downmix, AveragesAndClampsEachFrameAndNeverGivesMinusFullScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float left, right;
    std::int16_t expected;
  };
  // A steady frame value, once the filter has settled, comes out at its clamped mean (within the
  // filter's gain ripple of a sample or two).
  const Case cases[] = {
      {1.0f, 1.0f, 32767}, {1.5f, 3.0f, 32767},    {-1.0f, -1.0f, -32767}, {-2.0f, -5.0f, -32767},
      {0.5f, 0.5f, 16383}, {-0.5f, -0.5f, -16383}, {1.0f, -1.0f, 0},       {0.5f, 0.0f, 8191},
      {nan, 0.5f, 0},      {nan, nan, 0},          {inf, 0.0f, 32767},     {-inf, 0.0f, -32767},
      {inf, -inf, 0},      {1e-6f, 0.0f, 0},
  };
  for (const Case& c : cases) {
    Downmixer d(2, 48000);
    const auto out = d.downmix_to_16k(stereo(4800, c.left, c.right));
    ASSERT_EQ(out.size(), 1600u);
    EXPECT_NEAR(out.back(), c.expected, 2) << "left " << c.left << " right " << c.right;
    for (auto s : out) ASSERT_GT(s, -32768) << "left " << c.left << " right " << c.right;
  }

  // A single bad value is one silent frame, not a poisoned filter: the stream goes on at its level.
  Downmixer d(2, 48000);
  auto values = stereo(4800, 0.5f, 0.5f);
  values[2000] = nan;
  values[2001] = nan;
  const auto out = d.downmix_to_16k(values);
  EXPECT_NEAR(out.back(), 16383, 2);
}

TEST(Downmix, CarriesAPartialFrameAndShortPacketsToTheNextCall) {
  // 3 frames make one 16 kHz sample; fed a value at a time, the frames still count.
  Downmixer d(2, 48000);
  const auto values = stereo(3000, 0.25f, 0.25f);
  std::size_t total = 0;
  for (float v : values) total += d.downmix_to_16k(std::span(&v, 1)).size();
  EXPECT_NEAR(static_cast<double>(total), 1000.0, 1.0);
}

TEST(Downmix, DegenerateFormatsGiveNoSamples) {
  EXPECT_TRUE(Downmixer(2, 48000).downmix_to_16k({}).empty());
  EXPECT_TRUE(Downmixer(0, 48000).downmix_to_16k(stereo(30, 0.5f, 0.5f)).empty());
  EXPECT_TRUE(Downmixer(2, 0).downmix_to_16k(stereo(30, 0.5f, 0.5f)).empty());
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
  // Packet bytes to floats, and samples to chunk text and back.
  const auto bytes = stereo_frames_bytes(stereo(6, 0.25f, 0.75f));
  const auto floats = floats_from_le_bytes(bytes);
  ASSERT_EQ(floats, stereo(6, 0.25f, 0.75f));
  const std::vector<std::int16_t> samples = {16383, -2, 0};
  auto text = encode_audio_chunk(samples);
  ASSERT_TRUE(text.has_value());
  auto chunk = core::read_json_text<AudioChunk>(*text);
  ASSERT_TRUE(chunk.has_value());
  auto pcm = core::base64_decode(chunk->pcm);
  ASSERT_TRUE(pcm.has_value());
  EXPECT_EQ(*pcm, (std::vector<std::uint8_t>{0xFF, 0x3F, 0xFE, 0xFF, 0x00, 0x00}));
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
