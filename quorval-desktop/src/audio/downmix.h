#pragma once

// The conversion of captured audio into what the page transcribes: 16 kHz mono signed 16-bit samples,
// and the chunk message that carries them with their peak level.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "audio/chunk_sink.h"
#include "core/json_record.h"

namespace quorval::audio {

// One message on the page's channel.
struct AudioChunk {
  std::string pcm;  // base64 of the samples, signed 16-bit little-endian, mono, 16 kHz
  float level = 0;  // peak level, 0 to 1
};
inline auto describe_json(std::type_identity<AudioChunk>) {
  return core::json_record<AudioChunk>("AudioChunk", core::required_field("pcm", &AudioChunk::pcm),
                                       core::required_field("level", &AudioChunk::level));
}

// The last message of a capture that ended by itself (its stream failed, the sound server went):
// the page is told, so a recording never shows the far side as live while nothing comes.
struct AudioEnd {
  std::string ended;  // why, one sentence
};
inline auto describe_json(std::type_identity<AudioEnd>) {
  return core::json_record<AudioEnd>("AudioEnd", core::required_field("ended", &AudioEnd::ended));
}

// The conversion of one capture's interleaved float frames (`channels` values a frame, `rate` frames a
// second) to 16 kHz mono. Each frame's channels are averaged and clamped to [-1, 1] (a not-a-number
// mean counts as silence), then a windowed-sinc low-pass resampler takes the mono stream to 16 kHz:
// without it everything above 8 kHz would fold back into the speech band. The resampler's history and
// fractional position, and a partial frame at the end of a call, carry over to the next call, so the
// output keeps exactly 16,000 samples a second whatever the packet sizes. Output samples are clamped
// again (the filter can overshoot) and scaled by 32767 with truncation toward zero.
//
// One per capture; not shared between threads. Zero channels or a zero rate give no samples.
class Downmixer {
 public:
  // Throws std::runtime_error when the resampler cannot be made (out of memory).
  Downmixer(std::size_t channels, std::uint32_t rate);
  Downmixer(Downmixer&&) noexcept;
  Downmixer& operator=(Downmixer&&) noexcept;
  Downmixer(const Downmixer&) = delete;
  Downmixer& operator=(const Downmixer&) = delete;
  ~Downmixer();

  std::vector<std::int16_t> downmix_to_16k(std::span<const float> samples);

 private:
  struct Resampler;
  std::size_t channels_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> partial_;  // the values of a frame cut off at the end of the last call
  std::vector<float> mono_;     // scratch, kept to avoid an allocation a cycle
  std::vector<float> out_;      // scratch
};

// The largest |s / 32767| over the samples, 0 for none.
float chunk_level(std::span<const std::int16_t> samples);

// {"pcm":"<base64>","level":<shortest float text>}. Fails only if the writer does.
std::expected<std::string, core::JsonError> encode_audio_chunk(std::span<const std::int16_t> samples);

// Encodes the samples and sends them; a failure to write or to send is dropped, the capture goes on.
void send_audio_chunk(ChunkSink& sink, std::span<const std::int16_t> samples);

// Sends the end message with its reason; a failure to send is dropped (the page is gone).
void send_audio_end(ChunkSink& sink, std::string reason);

// Little-endian 32-bit floats out of whole 8-byte stereo frames (`bytes.size()` a multiple of 4).
std::vector<float> floats_from_le_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quorval::audio
