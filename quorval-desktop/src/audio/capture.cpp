#include "audio/capture.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/downmix.h"
#include "core/logging.h"
#include "core/thread_name.h"

namespace quorval::audio {

namespace detail {

// Shared by the handle (sending end of the stop queue) and the thread (receiving end).
struct CaptureControl {
  std::mutex mutex;
  bool stop_sent = false;  // guarded by mutex: the one message the stop queue holds
  bool ended = false;      // guarded by mutex: the thread is gone, nobody receives a stop

  bool send_stop() {
    std::lock_guard lock(mutex);
    if (ended || stop_sent) return false;
    stop_sent = true;
    return true;
  }
  bool take_stop() {
    std::lock_guard lock(mutex);
    return stop_sent;
  }
  void mark_ended() {
    std::lock_guard lock(mutex);
    ended = true;
  }
  bool is_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

}  // namespace detail

namespace {

auto log() {
  return core::logger("quorval_desktop_lib::audio");
}

// The ready queue: one report from the thread, success or an error text.
struct ReadySlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<void, std::string>> report;  // guarded by mutex
  bool sender_gone = false;                                // guarded by mutex
  bool receiver_gone = false;                              // guarded by mutex
};

class ReadySender {
 public:
  explicit ReadySender(std::shared_ptr<ReadySlot> slot) : slot_(std::move(slot)) {}
  ReadySender(ReadySender&&) = default;
  ReadySender(const ReadySender&) = delete;
  ~ReadySender() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sender_gone = true;
    }
    slot_->changed.notify_all();
  }
  // False when the start gave up waiting.
  bool send(std::expected<void, std::string> report) {
    bool delivered = false;
    {
      std::lock_guard lock(slot_->mutex);
      if (!slot_->receiver_gone && !slot_->report) {
        slot_->report = std::move(report);
        delivered = true;
      }
    }
    slot_->changed.notify_all();
    return delivered;
  }

 private:
  std::shared_ptr<ReadySlot> slot_;
};

// The sentence the page is sent when the capture ends by itself.
constexpr std::string_view kCaptureEnded = "The computer's sound stopped being recorded: ";

// Runs until a stop (nothing more is said) or a failure of the stream, whose reason is returned.
std::optional<std::string> run_cycles(LoopbackStream& stream, ChunkSink& sink, detail::CaptureControl& control,
                                      Downmixer& downmixer, const CaptureOptions& options) {
  std::vector<std::uint8_t> queue;
  for (;;) {
    if (control.take_stop()) return std::nullopt;
    if (auto read = stream.read_packet(queue); !read) {
      // Without this mark the handle would still count as a running capture that sends nothing.
      log()->error("system audio capture ended: reading a packet failed: {}", read.error());
      return std::move(read.error());
    }
    if (queue.size() >= kFrameBytes) {
      // A partial frame stays for the next cycle.
      const std::size_t whole = queue.size() / kFrameBytes * kFrameBytes;
      const auto floats = floats_from_le_bytes(std::span(queue.data(), whole));
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(whole));
      const auto samples = downmixer.downmix_to_16k(floats);
      if (!samples.empty()) send_audio_chunk(sink, samples);
    }
    stream.wait_for_buffer_event(options.event_wait);
  }
}

void capture_loop(std::shared_ptr<LoopbackBackend> backend, std::optional<std::uint32_t> target_pid,
                  std::shared_ptr<ChunkSink> sink, std::shared_ptr<detail::CaptureControl> control,
                  ReadySender ready, CaptureOptions options) {
  core::name_this_thread("quorval-audio");
  bool running = false;
  std::optional<std::string> ended;
  try {
    auto opened = backend->open(target_pid);
    if (!opened) {
      ready.send(std::unexpected(opened.error()));
    } else {
      std::unique_ptr<LoopbackStream> stream = std::move(*opened);
      // Made before the ready report, so that a capture whose conversion cannot start fails its start.
      std::optional<Downmixer> downmixer;
      try {
        downmixer.emplace(kCaptureChannels, kCaptureRate);
      } catch (const std::exception& e) {
        ready.send(std::unexpected(std::string(e.what())));
      }
      // A start that gave up waiting has also sent the stop; close without delivering anything.
      if (downmixer && ready.send({})) {
        running = true;
        ended = run_cycles(*stream, *sink, *control, *downmixer, options);
      }
      stream.reset();
    }
  } catch (const std::exception& e) {
    log()->error("system audio capture ended: {}", e.what());
    ended = e.what();
  } catch (...) {
    log()->error("system audio capture ended by an unknown failure");
    ended = "an unknown failure";
  }
  // A capture that was running and ended by itself says so on its channel, the last message there;
  // one that was stopped, or never became ready, says nothing more.
  if (running && ended && !control->take_stop()) send_audio_end(*sink, std::string(kCaptureEnded) + *ended);
  sink.reset();
  control->mark_ended();
}

}  // namespace

CaptureHandle::CaptureHandle(std::shared_ptr<detail::CaptureControl> control)
    : control_(std::move(control)) {}
CaptureHandle::CaptureHandle(CaptureHandle&&) noexcept = default;
CaptureHandle& CaptureHandle::operator=(CaptureHandle&&) noexcept = default;
CaptureHandle::~CaptureHandle() = default;

bool CaptureHandle::stop() {
  return control_ && control_->send_stop();
}
bool CaptureHandle::ended() const {
  return !control_ || control_->is_ended();
}

std::expected<CaptureHandle, std::string> start_capture(std::shared_ptr<LoopbackBackend> backend,
                                                        std::optional<std::uint32_t> target_pid,
                                                        std::shared_ptr<ChunkSink> sink,
                                                        const CaptureOptions& options) {
  auto control = std::make_shared<detail::CaptureControl>();
  auto slot = std::make_shared<ReadySlot>();
  try {
    std::thread(capture_loop, std::move(backend), target_pid, std::move(sink), control, ReadySender(slot),
                options)
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not start the audio capture thread: ") + e.what());
  }

  std::unique_lock lock(slot->mutex);
  const bool settled = slot->changed.wait_for(lock, options.ready_timeout,
                                              [&] { return slot->report.has_value() || slot->sender_gone; });
  if (slot->report) {
    if (!*slot->report) return std::unexpected(slot->report->error());
    return CaptureHandle(std::move(control));
  }
  if (settled) return std::unexpected(std::string("capture thread exited before becoming ready"));
  // Never block the main thread on a stuck audio system: give up, and make sure that thread, should
  // it open its stream later, closes it at once.
  slot->receiver_gone = true;
  lock.unlock();
  control->send_stop();
  log()->error("system audio capture did not become ready within {} ms", options.ready_timeout.count());
  return std::unexpected(std::string("system audio capture did not become ready in time"));
}

}  // namespace quorval::audio
