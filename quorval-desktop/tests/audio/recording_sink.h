#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/chunk_sink.h"
#include "audio/downmix.h"
#include "core/base64.h"

namespace quorval::audio::testing {

// The page's channel as a test sees it: every chunk text, in order.
class RecordingSink final : public ChunkSink {
 public:
  explicit RecordingSink(bool refuse = false) : refuse_(refuse) {}

  std::expected<void, std::string> send(std::string json) override {
    {
      std::lock_guard lock(mutex_);
      chunks_.push_back(std::move(json));
    }
    changed_.notify_all();
    if (refuse_) return std::unexpected(std::string("the page closed its channel"));
    return {};
  }

  std::vector<std::string> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return chunks_.size() >= n; });
  }

 private:
  const bool refuse_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> chunks_;
};

struct DecodedChunk {
  std::vector<std::int16_t> samples;
  float level = 0;
};

inline std::optional<DecodedChunk> decode_chunk(const std::string& text) {
  auto chunk = core::read_json_text<AudioChunk>(text);
  if (!chunk) return std::nullopt;
  auto bytes = core::base64_decode(chunk->pcm);
  if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
  DecodedChunk out{.samples = {}, .level = chunk->level};
  for (std::size_t i = 0; i < bytes->size(); i += 2)
    out.samples.push_back(static_cast<std::int16_t>((*bytes)[i] | (*bytes)[i + 1] << 8));
  return out;
}

}  // namespace quorval::audio::testing
