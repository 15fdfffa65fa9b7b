#include "audio/stream_mixer.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "audio/loopback_backend.h"

namespace quorval::audio {

namespace {

float load_le_float(const std::uint8_t* b) {
  const std::uint32_t u = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                          static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  return std::bit_cast<float>(u);
}

void store_le_float(float f, std::uint8_t* b) {
  const auto u = std::bit_cast<std::uint32_t>(f);
  b[0] = static_cast<std::uint8_t>(u);
  b[1] = static_cast<std::uint8_t>(u >> 8);
  b[2] = static_cast<std::uint8_t>(u >> 16);
  b[3] = static_cast<std::uint8_t>(u >> 24);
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
      const std::uint8_t* p = source.bytes.data();
      for (std::size_t i = 0; i < have; ++i) sum_[i] += load_le_float(p + i * 4);
      source.bytes.erase(source.bytes.begin(), source.bytes.begin() + static_cast<std::ptrdiff_t>(have * 4));
    }
    const std::size_t at = out.size();
    out.resize(at + floats * 4);
    for (std::size_t i = 0; i < floats; ++i) store_le_float(sum_[i], out.data() + at + i * 4);
  }
  std::erase_if(sources_, [](const auto& entry) {
    return entry.second.ended && entry.second.bytes.size() < kFrameBytes;
  });
  return n;
}

}  // namespace quorval::audio
