#pragma once

// System audio capture for the page: the state object and the bodies of its three commands.
//
// Threads: the commands run one at a time on the main thread; `capture` is the only mutable field
// and is guarded by its own poison lock, held for a whole command (a start's wait for the ready
// report included). The backend and options are fixed after construction. Each capture runs on a
// thread of its own (capture.h) that shares nothing with this object but its handle's control block.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "audio/capture.h"
#include "audio/chunk_sink.h"
#include "audio/loopback_backend.h"
#include "core/json_record.h"
#include "core/sync.h"

namespace quorval::audio {

struct AudioState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::AudioState";

  // Captures through the platform's own backend (PulseAudio on Linux).
  AudioState();
  explicit AudioState(std::shared_ptr<LoopbackBackend> backend, CaptureOptions options = {});
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;
  // Stops a running capture, so that no thread outlives the program's state.
  ~AudioState();

  const std::shared_ptr<LoopbackBackend> backend;
  const CaptureOptions options;
  // Empty: no capture was started, the last one was stopped, or the last start failed.
  core::PoisonLock<std::optional<CaptureHandle>> capture{"audio state poisoned"};
};

// One entry of the source list.
struct AudioSource {
  std::uint32_t pid = 0;  // 0 stands for all output
  std::string name;
};
inline auto describe_json(std::type_identity<AudioSource>) {
  return core::json_record<AudioSource>("AudioSource", core::required_field("pid", &AudioSource::pid),
                                        core::required_field("name", &AudioSource::name));
}

struct StartSystemAudioArgs {
  std::optional<std::uint32_t> target_pid;  // `targetPid`; absent, null or 0: the default output
  std::shared_ptr<ChunkSink> on_chunk;      // `onChunk`
};

// Always the one source "System audio (all output)" with pid 0, whatever the machine has.
std::expected<std::vector<AudioSource>, std::string> list_audio_sources();

// Stops a running capture (not waiting for its thread), then starts a new one and answers once it
// runs or has failed. Failure: one sentence; the state is then empty.
std::expected<void, std::string> start_system_audio(AudioState& state, StartSystemAudioArgs args);

// Stops a running capture, if any. Fails only with "audio state poisoned".
std::expected<void, std::string> stop_system_audio(AudioState& state);

// Whether a started capture is still delivering (false once its stream failed or it was stopped).
std::expected<bool, std::string> system_audio_running(AudioState& state);

}  // namespace quorval::audio
