#include "audio/audio_state.h"

#include <utility>

#include "audio/pulse_backend.h"
#include "core/logging.h"

namespace quorval::audio {

namespace {

auto state_log() {
  return core::logger("quorval_desktop_lib::audio");
}

// Takes the stored handle out and stops its thread without waiting for it; a capture whose stream
// already failed is only cleared.
void stop_stored(std::optional<CaptureHandle>& stored) {
  std::optional<CaptureHandle> handle = std::exchange(stored, std::nullopt);
  if (!handle) return;
  if (handle->ended()) {
    state_log()->info("cleared a system audio capture that had already ended");
    return;
  }
  // A failed send means the thread ended in the meantime: nothing left to stop.
  if (handle->stop()) state_log()->info("system audio capture stopped");
}

}  // namespace

AudioState::AudioState() : AudioState(make_pulse_loopback_backend()) {}

AudioState::AudioState(std::shared_ptr<LoopbackBackend> backend_, CaptureOptions options_)
    : backend(std::move(backend_)), options(options_) {}

AudioState::~AudioState() {
  auto guard = capture.lock_ignoring_poison();
  stop_stored(*guard);
}

std::expected<std::vector<AudioSource>, std::string> list_audio_sources() {
  return std::vector<AudioSource>{AudioSource{.pid = 0, .name = "System audio (all output)"}};
}

std::expected<void, std::string> start_system_audio(AudioState& state, StartSystemAudioArgs args) {
  if (!args.on_chunk) return std::unexpected(std::string("system audio needs a channel for its chunks"));
  auto guard = state.capture.lock();
  if (!guard) return std::unexpected(guard.error());
  stop_stored(**guard);

  // The only source listed is pid 0, "all output", and the page hands that pid back: it selects the
  // default output just as no target does.
  std::optional<std::uint32_t> target = args.target_pid;
  if (target == 0u) target.reset();

  // Still holding the lock: the next command waits until this capture runs or has failed.
  auto started = start_capture(state.backend, target, std::move(args.on_chunk), state.options);
  if (!started) return std::unexpected(std::move(started.error()));
  **guard = std::move(*started);
  state_log()->info("system audio capture started");
  return {};
}

std::expected<void, std::string> stop_system_audio(AudioState& state) {
  auto guard = state.capture.lock();
  if (!guard) return std::unexpected(guard.error());
  stop_stored(**guard);
  return {};
}

std::expected<bool, std::string> system_audio_running(AudioState& state) {
  auto guard = state.capture.lock();
  if (!guard) return std::unexpected(guard.error());
  const std::optional<CaptureHandle>& stored = **guard;
  return stored.has_value() && !stored->ended();
}

}  // namespace quorval::audio
