#include "audio/stream_mixer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "audio/loopback_backend.h"

namespace quorval::audio {

namespace {

// Adds `count` little-endian floats from `bytes` into `sum`.
void add_le_floats(const std::uint8_t* bytes, std::size_t count, float* sum) {
  if constexpr (std::endian::native == std::endian::little) {
    // A plain load on this host; the loop vectorises.
    for (std::size_t i = 0; i < count; ++i) {
      float f;
      std::memcpy(&f, bytes + i * 4, 4);
      sum[i] += f;
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* b = bytes + i * 4;
      const std::uint32_t u = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                              static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
      sum[i] += std::bit_cast<float>(u);
    }
  }
}

void store_le_floats(const float* floats, std::size_t count, std::uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, floats, count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const auto u = std::bit_cast<std::uint32_t>(floats[i]);
      for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<std::uint8_t>(u >> (8 * k));
    }
  }
}

}  // namespace

StreamMixer::StreamMixer(std::size_t max_lag_frames) : max_lag_frames_(max_lag_frames) {}

void StreamMixer::add(SourceId id) {
  sources_.try_emplace(id);
}

void StreamMixer::push(SourceId id, std::span<const std::uint8_t> bytes) {
  auto it = sources_.find(id);
  if (it == sources_.end() || it->second.ended) return;
  it->second.bytes.insert(it->second.bytes.end(), bytes.begin(), bytes.end());
}

void StreamMixer::push_silence(SourceId id, std::size_t bytes) {
  auto it = sources_.find(id);
  if (it == sources_.end() || it->second.ended) return;
  // All-zero bytes are 0.0f samples.
  it->second.bytes.resize(it->second.bytes.size() + bytes, 0);
}

void StreamMixer::end(SourceId id) {
  auto it = sources_.find(id);
  if (it != sources_.end()) it->second.ended = true;
}

std::size_t StreamMixer::mix(std::vector<std::uint8_t>& out) {
  std::size_t fewest_live = std::numeric_limits<std::size_t>::max();
  std::size_t most = 0;
  for (const auto& [id, source] : sources_) {
    const std::size_t frames = source.bytes.size() / kFrameBytes;
    most = std::max(most, frames);
    if (!source.ended) fewest_live = std::min(fewest_live, frames);
  }
  // No live stream: drain the ended ones completely.
  std::size_t n = std::min(fewest_live, most);
  if (most > max_lag_frames_) n = std::max(n, most - max_lag_frames_);

  if (n > 0) {
    const std::size_t floats = n * kCaptureChannels;
    sum_.assign(floats, 0.0f);
    for (auto& [id, source] : sources_) {
      const std::size_t have = std::min(n, source.bytes.size() / kFrameBytes) * kCaptureChannels;
      add_le_floats(source.bytes.data(), have, sum_.data());
      source.bytes.erase(source.bytes.begin(), source.bytes.begin() + static_cast<std::ptrdiff_t>(have * 4));
    }
    const std::size_t at = out.size();
    out.resize(at + floats * 4);
    store_le_floats(sum_.data(), floats, out.data() + at);
  }
  std::erase_if(sources_, [](const auto& entry) {
    return entry.second.ended && entry.second.bytes.size() < kFrameBytes;
  });
  return n;
}

}  // namespace quorval::audio
