#pragma once

// Bodies of the audio commands.

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/audio_state.h"
#include "core/command_result.h"
#include "shell/app.h"

// The command layer of audio capture, as the dispatcher calls it.
namespace quorval::audio::commands {

core::CommandResult list_audio_sources();
// Starts capturing; each chunk goes to the page through `on_chunk`.
core::CommandResult start_system_audio(AudioState& state, std::optional<std::uint32_t> target_pid,
                                       std::shared_ptr<shell::Channel> on_chunk);
core::CommandResult stop_system_audio(AudioState& state);

}  // namespace quorval::audio::commands
