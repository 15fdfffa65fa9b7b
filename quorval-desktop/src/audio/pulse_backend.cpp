#include "audio/pulse_backend.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace quorval::audio {

namespace {

constexpr const char* kClientName = "quorval-desktop";
// 10 ms of 48 kHz stereo float per fragment, the period of a usual audio engine.
constexpr std::uint32_t kFragmentBytes = kCaptureRate / 100 * kFrameBytes;

// One open capture: a threaded main loop, its context and the record stream.
//
// Locks: PulseAudio's main-loop lock guards the context, the stream and the operations; `mutex_`
// guards what the callbacks report. The callbacks run with the main-loop lock held and then take
// `mutex_`, so code that holds `mutex_` never takes the main-loop lock (waits hold only `mutex_`).
class PulseStream final : public LoopbackStream {
 public:
  explicit PulseStream(PulseBackendOptions options) : options_(std::move(options)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;
  ~PulseStream() override { close(); }

  std::expected<void, std::string> open();

  std::expected<void, std::string> read_packet(std::vector<std::uint8_t>& out) override {
    pa_threaded_mainloop_lock(loop_);
    auto result = read_locked(out);
    pa_threaded_mainloop_unlock(loop_);
    return result;
  }

  void wait_for_buffer_event(std::chrono::milliseconds max) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, max, [&] { return event_ || broken_locked(); });
    event_ = false;  // auto-reset
  }

 private:
  std::expected<void, std::string> read_locked(std::vector<std::uint8_t>& out) {
    if (pa_context_get_state(context_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected(error_text_locked());
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return std::unexpected(error_text_locked());
    if (bytes == 0) return {};
    // A hole (no data) is a gap in the record, not audio: dropped without bytes.
    if (data) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      out.insert(out.end(), p, p + bytes);
    }
    if (pa_stream_drop(stream_) < 0) return std::unexpected(error_text_locked());
    // One packet per cycle: while more are waiting the event stays set, so the backlog cannot grow.
    if (pa_stream_readable_size(stream_) > 0) {
      std::lock_guard lock(mutex_);
      event_ = true;
    }
    return {};
  }

  // Caller holds the main-loop lock (or the loop does not run yet).
  std::string error_text_locked() const {
    const int e = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    return pa_strerror(e == PA_OK ? PA_ERR_CONNECTIONTERMINATED : e);
  }
  std::string error_text() const {
    pa_threaded_mainloop_lock(loop_);
    auto text = error_text_locked();
    pa_threaded_mainloop_unlock(loop_);
    return text;
  }

  bool broken_locked() const {
    return context_state_ == PA_CONTEXT_FAILED || context_state_ == PA_CONTEXT_TERMINATED ||
           stream_state_ == PA_STREAM_FAILED || stream_state_ == PA_STREAM_TERMINATED;
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_locked();
  }

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, options_.step_timeout, [&] { return pred(); });
  }

  void keep(pa_operation* op) {
    if (op) operations_.push_back(op);
  }

  void close();

  // ---- callbacks (main-loop thread, main-loop lock held) ----
  static void on_context_state(pa_context* c, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    const pa_context_state_t state = pa_context_get_state(c);
    {
      std::lock_guard lock(s->mutex_);
      s->context_state_ = state;
    }
    s->changed_.notify_all();
  }
  static void on_stream_state(pa_stream* st, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    const pa_stream_state_t state = pa_stream_get_state(st);
    {
      std::lock_guard lock(s->mutex_);
      s->stream_state_ = state;
    }
    s->changed_.notify_all();
  }
  static void on_read(pa_stream*, std::size_t, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    {
      std::lock_guard lock(s->mutex_);
      s->event_ = true;
    }
    s->changed_.notify_all();
  }
  static void on_server_info(pa_context*, const pa_server_info* info, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    {
      std::lock_guard lock(s->mutex_);
      s->server_info_done_ = true;
      if (info && info->default_sink_name) s->default_sink_ = info->default_sink_name;
    }
    s->changed_.notify_all();
  }
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    {
      std::lock_guard lock(s->mutex_);
      if (info && info->monitor_source_name) s->monitor_ = info->monitor_source_name;
      if (eol != 0) s->sink_info_done_ = true;
    }
    s->changed_.notify_all();
  }
  static void on_cork(pa_stream*, int success, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    {
      std::lock_guard lock(s->mutex_);
      s->uncorked_ = success ? 1 : 0;
    }
    s->changed_.notify_all();
  }

  const PulseBackendOptions options_;
  // Guarded by the main-loop lock once the loop runs.
  pa_threaded_mainloop* loop_ = nullptr;
  bool loop_running_ = false;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<pa_operation*> operations_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  pa_context_state_t context_state_ = PA_CONTEXT_UNCONNECTED;
  pa_stream_state_t stream_state_ = PA_STREAM_UNCONNECTED;
  bool event_ = false;
  bool server_info_done_ = false;
  std::string default_sink_;
  bool sink_info_done_ = false;
  std::string monitor_;
  int uncorked_ = -1;
};

std::expected<void, std::string> PulseStream::open() {
  // Connecting to the sound server stands for finding the devices.
  loop_ = pa_threaded_mainloop_new();
  if (!loop_)
    return std::unexpected(open_error::device_enumerator("could not create the PulseAudio main loop"));
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
  if (!context_)
    return std::unexpected(open_error::device_enumerator("could not create a PulseAudio context"));
  pa_context_set_state_callback(context_, &PulseStream::on_context_state, this);
  const char* server = options_.server ? options_.server->c_str() : nullptr;
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(open_error::device_enumerator(error_text_locked()));
  if (pa_threaded_mainloop_start(loop_) < 0)
    return std::unexpected(open_error::device_enumerator("could not start the PulseAudio main loop"));
  loop_running_ = true;

  const bool settled = wait([&] { return context_state_ == PA_CONTEXT_READY || broken_locked(); });
  {
    std::unique_lock lock(mutex_);
    if (context_state_ != PA_CONTEXT_READY) {
      lock.unlock();
      return std::unexpected(open_error::device_enumerator(
          settled ? error_text() : std::string("timed out connecting to the sound server")));
    }
  }

  std::string source;
  if (options_.source) {
    source = *options_.source;
  } else {
    pa_threaded_mainloop_lock(loop_);
    keep(pa_context_get_server_info(context_, &PulseStream::on_server_info, this));
    pa_threaded_mainloop_unlock(loop_);
    if (!wait([&] { return server_info_done_ || broken_locked(); }) || broken())
      return std::unexpected(open_error::default_render_device("the sound server did not answer"));
    std::string sink;
    {
      std::lock_guard lock(mutex_);
      sink = default_sink_;
    }
    if (sink.empty()) return std::unexpected(open_error::default_render_device("no default output device"));
    pa_threaded_mainloop_lock(loop_);
    keep(pa_context_get_sink_info_by_name(context_, sink.c_str(), &PulseStream::on_sink_info, this));
    pa_threaded_mainloop_unlock(loop_);
    if (!wait([&] { return sink_info_done_ || broken_locked(); }) || broken())
      return std::unexpected(open_error::default_render_device("the sound server did not answer"));
    {
      std::lock_guard lock(mutex_);
      source = monitor_;
    }
    if (source.empty())
      return std::unexpected(open_error::default_render_device("output " + sink + " has no monitor"));
  }

  // The server converts whatever the sink mixes into this format.
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = kCaptureRate;
  spec.channels = static_cast<std::uint8_t>(kCaptureChannels);
  pa_channel_map map{};
  pa_channel_map_init_stereo(&map);

  pa_threaded_mainloop_lock(loop_);
  stream_ = pa_stream_new(context_, "System audio", &spec, &map);
  if (!stream_) {
    auto e = error_text_locked();
    pa_threaded_mainloop_unlock(loop_);
    return std::unexpected(open_error::audio_client(e));
  }
  pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
  pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = kFragmentBytes;
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  const int connected = pa_stream_connect_record(stream_, source.c_str(), &attr, flags);
  const std::string connect_error = connected < 0 ? error_text_locked() : std::string();
  pa_threaded_mainloop_unlock(loop_);
  if (connected < 0) return std::unexpected(open_error::initialize_client(connect_error));

  if (!wait([&] { return stream_state_ == PA_STREAM_READY || broken_locked(); }))
    return std::unexpected(open_error::initialize_client("timed out waiting for the record stream"));
  if (broken()) return std::unexpected(open_error::initialize_client(error_text()));

  pa_threaded_mainloop_lock(loop_);
  keep(pa_stream_cork(stream_, 0, &PulseStream::on_cork, this));
  pa_threaded_mainloop_unlock(loop_);
  if (!wait([&] { return uncorked_ >= 0 || broken_locked(); }))
    return std::unexpected(open_error::start_stream("timed out starting the record stream"));
  {
    std::unique_lock lock(mutex_);
    if (uncorked_ != 1) {
      lock.unlock();
      return std::unexpected(open_error::start_stream(error_text()));
    }
  }
  return {};
}

void PulseStream::close() {
  if (!loop_) return;
  if (loop_running_) pa_threaded_mainloop_lock(loop_);
  for (pa_operation* op : operations_) {
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  operations_.clear();
  if (stream_) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (loop_running_) {
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
  }
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

class PulseLoopbackBackend final : public LoopbackBackend {
 public:
  explicit PulseLoopbackBackend(PulseBackendOptions options) : options_(std::move(options)) {}

  std::expected<std::unique_ptr<LoopbackStream>, std::string> open(
      std::optional<std::uint32_t> target_pid) override {
    if (target_pid)
      return std::unexpected(
          open_error::process_loopback(*target_pid, "capture of one process tree is not available on Linux"));
    auto stream = std::make_unique<PulseStream>(options_);
    if (auto opened = stream->open(); !opened) return std::unexpected(std::move(opened.error()));
    return stream;
  }

 private:
  const PulseBackendOptions options_;
};

}  // namespace

std::shared_ptr<LoopbackBackend> make_pulse_loopback_backend(PulseBackendOptions options) {
  return std::make_shared<PulseLoopbackBackend>(std::move(options));
}

}  // namespace quorval::audio
