#pragma once

// One running capture: a detached thread that owns its loopback stream and the page's chunk sink, and
// the handle through which the command side stops it.
//
// Ownership: the thread owns the stream, the sink and the receiving ends; the handle owns the sending
// end of the stop queue. Both share a small control block whose fields are guarded by its own mutex;
// the thread touches nothing else of the program.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/chunk_sink.h"
#include "audio/loopback_backend.h"

namespace quorval::audio {

struct CaptureOptions {
  // How long a start waits for the thread's ready report before it gives up (and stops the thread).
  std::chrono::milliseconds ready_timeout{10'000};
  // The longest wait for the buffer event in one cycle; it also bounds how late a stop is seen.
  std::chrono::milliseconds event_wait{200};
};

namespace detail {
struct CaptureControl;
}

// The sending end of a capture thread's stop queue. Dropping it without stop() leaves the thread
// running.
class CaptureHandle {
 public:
  explicit CaptureHandle(std::shared_ptr<detail::CaptureControl> control);
  CaptureHandle(CaptureHandle&&) noexcept;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  // Sends the stop message; the thread sees it at the start of its next cycle, within one event wait.
  // False when the thread had already ended (nobody receives it) or stop() was sent before.
  bool stop();
  // Whether the thread has ended by itself (its stream failed) or after a stop.
  bool ended() const;

 private:
  std::shared_ptr<detail::CaptureControl> control_;
};

// Starts the capture thread and waits (at most options.ready_timeout) for it to report that its
// stream runs. Success: the thread's handle. Failure: the backend's sentence for the failed step,
// "capture thread exited before becoming ready", or a sentence for a thread that could not be made
// or did not report in time (that thread is told to stop and never sends a chunk).
std::expected<CaptureHandle, std::string> start_capture(std::shared_ptr<LoopbackBackend> backend,
                                                        std::optional<std::uint32_t> target_pid,
                                                        std::shared_ptr<ChunkSink> sink,
                                                        const CaptureOptions& options);

}  // namespace quorval::audio
