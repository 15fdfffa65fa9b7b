#include "audio/fake_backend.h"

#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quorval::audio {

struct FakeLoopbackBackend::State {
  struct OpenScript {
    std::optional<std::string> failure;
    std::optional<std::string> throw_what;
  };
  struct Read {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Guarded by mutex.
  std::deque<OpenScript> open_scripts;
  bool opens_held = false;
  std::deque<Read> reads;
  std::optional<std::vector<std::uint8_t>> steady;
  bool waits_held = false;
  std::size_t event_generation = 0;
  Counts counts;
  std::vector<std::optional<std::uint32_t>> targets;
  std::vector<std::chrono::milliseconds> wait_bounds;

  void bump() { changed.notify_all(); }
};

namespace {

class FakeStream final : public LoopbackStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeLoopbackBackend::State> state) : state_(std::move(state)) {}
  ~FakeStream() override {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->counts.closes;
    }
    state_->bump();
  }

  std::expected<void, std::string> read_packet(std::vector<std::uint8_t>& out) override {
    std::expected<void, std::string> result;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->counts.reads;
      if (!state_->reads.empty()) {
        auto read = std::move(state_->reads.front());
        state_->reads.pop_front();
        if (read.error) {
          result = std::unexpected(std::move(*read.error));
        } else {
          out.insert(out.end(), read.bytes.begin(), read.bytes.end());
        }
      } else if (state_->steady) {
        out.insert(out.end(), state_->steady->begin(), state_->steady->end());
      }
    }
    state_->bump();
    return result;
  }

  void wait_for_buffer_event(std::chrono::milliseconds max) override {
    std::unique_lock lock(state_->mutex);
    ++state_->counts.waits;
    ++state_->counts.in_wait;
    state_->wait_bounds.push_back(max);
    state_->bump();
    const std::size_t generation = state_->event_generation;
    const auto deadline = std::chrono::steady_clock::now() + max;
    for (;;) {
      if (state_->event_generation != generation) break;
      if (state_->waits_held) {
        state_->changed.wait(lock);
        continue;
      }
      if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout && !state_->waits_held) break;
    }
    --state_->counts.in_wait;
    state_->bump();
  }

 private:
  std::shared_ptr<FakeLoopbackBackend::State> state_;
};

}  // namespace

FakeLoopbackBackend::FakeLoopbackBackend() : state_(std::make_shared<State>()) {}

void FakeLoopbackBackend::script_open_failure(std::string sentence) {
  std::lock_guard lock(state_->mutex);
  state_->open_scripts.push_back({.failure = std::move(sentence), .throw_what = std::nullopt});
}

void FakeLoopbackBackend::script_open_throw(std::string what) {
  std::lock_guard lock(state_->mutex);
  state_->open_scripts.push_back({.failure = std::nullopt, .throw_what = std::move(what)});
}

void FakeLoopbackBackend::hold_opens(bool hold) {
  {
    std::lock_guard lock(state_->mutex);
    state_->opens_held = hold;
  }
  state_->bump();
}

void FakeLoopbackBackend::push_packet(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->reads.push_back({.bytes = std::move(bytes), .error = std::nullopt});
}

void FakeLoopbackBackend::push_read_error(std::string e) {
  std::lock_guard lock(state_->mutex);
  state_->reads.push_back({.bytes = {}, .error = std::move(e)});
}

void FakeLoopbackBackend::set_steady_packet(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->steady = std::move(bytes);
}

void FakeLoopbackBackend::hold_waits(bool hold) {
  {
    std::lock_guard lock(state_->mutex);
    state_->waits_held = hold;
  }
  state_->bump();
}

void FakeLoopbackBackend::fire_event() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->event_generation;
  }
  state_->bump();
}

FakeLoopbackBackend::Counts FakeLoopbackBackend::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

std::vector<std::optional<std::uint32_t>> FakeLoopbackBackend::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::vector<std::chrono::milliseconds> FakeLoopbackBackend::wait_bounds() const {
  std::lock_guard lock(state_->mutex);
  return state_->wait_bounds;
}

bool FakeLoopbackBackend::wait_for(const std::function<bool(const Counts&)>& pred,
                                   std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, deadline, [&] { return pred(state_->counts); });
}

std::expected<std::unique_ptr<LoopbackStream>, std::string> FakeLoopbackBackend::open(
    std::optional<std::uint32_t> target_pid) {
  State::OpenScript script;
  {
    std::unique_lock lock(state_->mutex);
    ++state_->counts.open_calls;
    state_->targets.push_back(target_pid);
    state_->bump();
    state_->changed.wait(lock, [&] { return !state_->opens_held; });
    if (!state_->open_scripts.empty()) {
      script = std::move(state_->open_scripts.front());
      state_->open_scripts.pop_front();
    }
  }
  if (script.throw_what) throw std::runtime_error(*script.throw_what);
  if (script.failure) return std::unexpected(std::move(*script.failure));
  {
    std::lock_guard lock(state_->mutex);
    ++state_->counts.opens;
  }
  state_->bump();
  return std::make_unique<FakeStream>(state_);
}

std::vector<std::uint8_t> stereo_frames_bytes(const std::vector<float>& interleaved) {
  std::vector<std::uint8_t> out;
  out.reserve(interleaved.size() * 4);
  for (float f : interleaved) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
  }
  return out;
}

}  // namespace quorval::audio
