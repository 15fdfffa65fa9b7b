#pragma once

// The conversion of captured audio into what the page transcribes: 16 kHz mono signed 16-bit samples,
// and the chunk message that carries them with their peak level.

#include <cstddef>
#include <cstdint>
#include <expected>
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

// Interleaved float samples (`samples.size()` values, `channels` per frame, `rate` frames a second)
// to 16 kHz mono: every ratio-th frame is picked (ratio = rate / 16000, every third at 48 kHz), its
// channels averaged, clamped to [-1, 1] and scaled by 32767 with truncation toward zero; a
// not-a-number mean gives 0. Nothing is carried between calls, and frames after the last picked one
// are dropped. Zero channels or a zero rate give no samples.
std::vector<std::int16_t> downmix_to_16k(std::span<const float> samples, std::size_t channels,
                                         std::uint32_t rate);

// The largest |s / 32767| over the samples, 0 for none.
float chunk_level(std::span<const std::int16_t> samples);

// {"pcm":"<base64>","level":<shortest float text>}. Fails only if the writer does.
std::expected<std::string, core::JsonError> encode_audio_chunk(std::span<const std::int16_t> samples);

// Encodes the samples and sends them; a failure to write or to send is dropped, the capture goes on.
void send_audio_chunk(ChunkSink& sink, std::span<const std::int16_t> samples);

// Little-endian 32-bit floats out of whole 8-byte stereo frames (`bytes.size()` a multiple of 4).
std::vector<float> floats_from_le_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quorval::audio
