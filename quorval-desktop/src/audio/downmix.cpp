#include "audio/downmix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <speex/speex_resampler.h>

#include "core/base64.h"

namespace quorval::audio {

namespace {

constexpr std::uint32_t kOutputRate = 16000;
// Speex's setting for speech: flat to 6 kHz (-3 dB at 7 kHz) and more than 80 dB down from 8.5 kHz
// (12 kHz: about 98 dB, below what 16 bits can hold), at about a quarter of a millisecond for each
// second of audio. The higher settings cost twice that and more for a band the transcription ignores.
constexpr int kResamplerQuality = SPEEX_RESAMPLER_QUALITY_VOIP;

float clamp_unit(float v) {
  // NaN is silence; infinities clamp like any other value out of range. (Written without a branch.)
  const float number = v == v ? v : 0.0f;
  return std::clamp(number, -1.0f, 1.0f);
}

}  // namespace

struct Downmixer::Resampler {
  SpeexResamplerState* state = nullptr;
  ~Resampler() {
    if (state) speex_resampler_destroy(state);
  }
};

Downmixer::Downmixer(std::size_t channels, std::uint32_t rate) : channels_(channels) {
  if (channels == 0 || rate == 0) return;
  int error = RESAMPLER_ERR_SUCCESS;
  auto resampler = std::make_unique<Resampler>();
  resampler->state = speex_resampler_init(1, rate, kOutputRate, kResamplerQuality, &error);
  if (!resampler->state)
    throw std::runtime_error(std::string("audio resampler could not start: ") +
                             speex_resampler_strerror(error));
  resampler_ = std::move(resampler);
}

Downmixer::Downmixer(Downmixer&&) noexcept = default;
Downmixer& Downmixer::operator=(Downmixer&&) noexcept = default;
Downmixer::~Downmixer() = default;

std::vector<std::int16_t> Downmixer::downmix_to_16k(std::span<const float> samples) {
  if (!resampler_) return {};
  // Complete the frame cut off last time with the start of this call's values.
  std::size_t at = 0;
  if (!partial_.empty()) {
    while (partial_.size() < channels_ && at < samples.size()) partial_.push_back(samples[at++]);
    if (partial_.size() < channels_) return {};
  }
  const std::size_t joined = partial_.empty() ? 0 : 1;
  const std::size_t frames = (samples.size() - at) / channels_;
  mono_.resize(joined + frames);
  const float channel_count = static_cast<float>(channels_);
  auto mean = [&](const float* frame) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < channels_; ++k) sum += frame[k];
    return clamp_unit(sum / channel_count);
  };
  if (joined) {
    mono_[0] = mean(partial_.data());
    partial_.clear();
  }
  const float* frame = samples.data() + at;
  float* mono = mono_.data() + joined;
  if (channels_ == 2) {
    // The capture's own format, in a loop the compiler can keep simple.
    for (std::size_t f = 0; f < frames; ++f) mono[f] = clamp_unit((frame[2 * f] + frame[2 * f + 1]) / 2.0f);
  } else {
    for (std::size_t f = 0; f < frames; ++f) mono[f] = mean(frame + f * channels_);
  }
  partial_.assign(samples.begin() + static_cast<std::ptrdiff_t>(at + frames * channels_), samples.end());

  std::vector<std::int16_t> result;
  if (mono_.empty()) return result;
  // Room for every sample due from these frames; the loop also covers a resampler that takes less
  // input than offered in one call.
  out_.resize(mono_.size() * kOutputRate / 8000 + 16);
  std::size_t consumed = 0;
  while (consumed < mono_.size()) {
    auto in_len = static_cast<spx_uint32_t>(mono_.size() - consumed);
    auto out_len = static_cast<spx_uint32_t>(out_.size());
    speex_resampler_process_float(resampler_->state, 0, mono_.data() + consumed, &in_len, out_.data(),
                                  &out_len);
    const std::size_t before = result.size();
    result.resize(before + out_len);
    for (spx_uint32_t i = 0; i < out_len; ++i)
      result[before + i] = static_cast<std::int16_t>(clamp_unit(out_[i]) * 32767.0f);
    if (in_len == 0 && out_len == 0) break;  // never spin on a resampler that makes no progress
    consumed += in_len;
  }
  return result;
}

float chunk_level(std::span<const std::int16_t> samples) {
  float level = 0.0f;
  for (std::int16_t s : samples) level = std::max(level, std::fabs(static_cast<float>(s) / 32767.0f));
  return level;
}

std::expected<std::string, core::JsonError> encode_audio_chunk(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return core::write_json(AudioChunk{.pcm = core::base64_encode(bytes), .level = chunk_level(samples)});
}

void send_audio_chunk(ChunkSink& sink, std::span<const std::int16_t> samples) {
  auto text = encode_audio_chunk(samples);
  if (!text) return;
  (void)sink.send(std::move(*text));
}

void send_audio_end(ChunkSink& sink, std::string reason) {
  auto text = core::write_json(AudioEnd{.ended = std::move(reason)});
  if (text) (void)sink.send(std::move(*text));
}

std::vector<float> floats_from_le_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* b = bytes.data() + i * 4;
    const std::uint32_t u = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    out[i] = std::bit_cast<float>(u);
  }
  return out;
}

}  // namespace quorval::audio
