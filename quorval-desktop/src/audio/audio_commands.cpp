#include "audio/audio_commands.h"

#include <utility>

#include "core/json_reader.h"

namespace quorval::audio::commands {

namespace {

// The page's channel as the capture thread's sink. Channels carry JSON values, so each chunk's text
// is read back once; the chunk is small and flat.
class ChannelSink final : public ChunkSink {
 public:
  explicit ChannelSink(std::shared_ptr<shell::Channel> channel) : channel_(std::move(channel)) {}
  std::expected<void, std::string> send(std::string json) override {
    auto value = core::parse_json(json);
    if (!value) return std::unexpected(value.error().message);
    return channel_->send(*value);
  }

 private:
  std::shared_ptr<shell::Channel> channel_;
};

}  // namespace

core::CommandResult list_audio_sources() {
  auto sources = audio::list_audio_sources();
  if (!sources) return std::unexpected(std::move(sources.error()));
  return core::command_value(*sources);
}

core::CommandResult start_system_audio(AudioState& state, std::optional<std::uint32_t> target_pid,
                                       std::shared_ptr<shell::Channel> on_chunk) {
  StartSystemAudioArgs args{target_pid, nullptr};
  if (on_chunk) args.on_chunk = std::make_shared<ChannelSink>(std::move(on_chunk));
  auto started = audio::start_system_audio(state, std::move(args));
  if (!started) return std::unexpected(std::move(started.error()));
  return core::command_null();
}

core::CommandResult stop_system_audio(AudioState& state) {
  auto stopped = audio::stop_system_audio(state);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  return core::command_null();
}

}  // namespace quorval::audio::commands
