#include "audio/downmix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/base64.h"

namespace quorval::audio {

std::vector<std::int16_t> downmix_to_16k(std::span<const float> samples, std::size_t channels,
                                         std::uint32_t rate) {
  // A zero rate would make the sample count infinite.
  if (channels == 0 || rate == 0) return {};
  const float ratio = static_cast<float>(rate) / 16000.0f;
  const std::size_t frames = samples.size() / channels;
  const float wanted = std::floor(static_cast<float>(frames) / ratio);
  const std::size_t n = wanted > 0.0f ? static_cast<std::size_t>(wanted) : 0;

  std::vector<std::int16_t> out;
  out.reserve(n);
  const float channel_count = static_cast<float>(channels);
  for (std::size_t i = 0; i < n; ++i) {
    const float position = static_cast<float>(i) * ratio;
    const auto source = static_cast<std::size_t>(position);
    // float rounding of very long inputs could pick one frame past the end
    if (source >= frames) break;
    float sum = 0.0f;
    for (std::size_t k = 0; k < channels; ++k) sum += samples[source * channels + k];
    const float mean = sum / channel_count;
    if (std::isnan(mean)) {
      out.push_back(0);
      continue;
    }
    out.push_back(static_cast<std::int16_t>(std::clamp(mean, -1.0f, 1.0f) * 32767.0f));
  }
  return out;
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
