#pragma once

// The platform edge of audio capture: a backend opens a loopback stream of what the computer plays,
// delivered as 48 kHz stereo 32-bit float frames (8 bytes each, left then right), and the capture
// thread drives it one cycle at a time: read a packet, convert, wait for the buffer event.
//
// Threads: open() may be called from any thread (each call builds its own stream); a stream is used
// by the one capture thread that opened it and destroyed there.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::audio {

inline constexpr std::uint32_t kCaptureRate = 48000;
inline constexpr std::size_t kCaptureChannels = 2;
inline constexpr std::size_t kFrameBytes = 8;

class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;  // stops the stream and releases everything it opened

  // Appends the bytes of at most one packet to `out` (none waiting appends nothing). An error text
  // means the stream is broken and the capture must end.
  virtual std::expected<void, std::string> read_packet(std::vector<std::uint8_t>& out) = 0;

  // Returns when the buffer event fires or after `max`, whichever comes first; which one it was does
  // not matter to the caller.
  virtual void wait_for_buffer_event(std::chrono::milliseconds max) = 0;
};

class LoopbackBackend {
 public:
  virtual ~LoopbackBackend() = default;

  // Opens and starts a stream of the default output (no target) or of one process tree; blocks until
  // the stream runs. Failure: the sentence for the step that failed (see the helpers below).
  virtual std::expected<std::unique_ptr<LoopbackStream>, std::string> open(
      std::optional<std::uint32_t> target_pid) = 0;
};

// The sentence of each failed step; `e` is the platform's description of the failed call.
namespace open_error {
std::string platform_init(std::string_view e);                        // "COM init failed: {e}"
std::string process_loopback(std::uint32_t pid, std::string_view e);  // "loopback client for pid {pid}: {e}"
std::string device_enumerator(std::string_view e);                    // "device enumerator: {e}"
std::string default_render_device(std::string_view e);                // "default render device: {e}"
std::string audio_client(std::string_view e);                         // "get_iaudioclient: {e}"
std::string initialize_client(std::string_view e);                    // "initialize_client: {e}"
std::string buffer_event(std::string_view e);                         // "set_get_eventhandle: {e}"
std::string capture_client(std::string_view e);                       // "get_audiocaptureclient: {e}"
std::string start_stream(std::string_view e);                         // "start_stream: {e}"
}  // namespace open_error

}  // namespace quorval::audio
