#include "audio/pulse_backend.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "audio/process_tree.h"
#include "audio/stream_mixer.h"
#include "core/logging.h"

namespace quorval::audio {

namespace {

constexpr const char* kClientName = "quorval-desktop";
// 10 ms of 48 kHz stereo float per fragment, the period of a usual audio engine.
constexpr std::uint32_t kFragmentBytes = kCaptureRate / 100 * kFrameBytes;
// How far one stream of a process tree may fall behind another (paused, stalled) before the mix
// stops waiting for it: 100 ms.
constexpr std::size_t kMaxLagFrames = kCaptureRate / 10;
// The most one stream hands over in one read, a second of audio; the rest waits for the next cycle.
constexpr std::size_t kMaxDrainBytes = std::size_t{kCaptureRate} * kFrameBytes;
// A stream of the tree whose monitor the server refused this often is not tried again.
constexpr int kMaxRefusedJoins = 3;

auto pulse_log() {
  return core::logger("quorval_desktop_lib::audio");
}

pa_sample_spec capture_spec() {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = kCaptureRate;
  spec.channels = static_cast<std::uint8_t>(kCaptureChannels);
  return spec;
}

pa_channel_map stereo_map() {
  pa_channel_map map{};
  pa_channel_map_init_stereo(&map);
  return map;
}

pa_buffer_attr record_attr() {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = kFragmentBytes;
  return attr;
}

std::optional<std::uint32_t> parse_pid(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view s(text);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The process of a client as the server knows it: PipeWire's record of the peer when there is one
// (taken from the socket, not claimed by the client), else the id the client reports. None for a
// client of another machine, whose ids name no process here.
std::optional<std::uint32_t> client_pid(const pa_proplist* props,
                                        const std::vector<std::string>& machine_ids) {
  if (!props) return std::nullopt;
  if (const char* peer = pa_proplist_gets(props, "pipewire.sec.pid")) return parse_pid(peer);
  if (const char* machine = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_MACHINE_ID)) {
    if (!machine_ids.empty() &&
        std::find(machine_ids.begin(), machine_ids.end(), machine) == machine_ids.end())
      return std::nullopt;
  }
  return parse_pid(pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID));
}

// One connection to the sound server: a threaded main loop and its context, and the waits of opening.
//
// Locks: PulseAudio's main-loop lock guards the context, the streams and operations, and what the
// stream classes below mark as guarded by it; the callbacks run on the loop's thread with that lock
// held. `mutex` guards what the callbacks report to a thread that waits for it. Callbacks take
// `mutex` while holding the main-loop lock, so code that holds `mutex` never takes the main-loop lock
// (waits hold only `mutex`).
class PulseSession {
 public:
  explicit PulseSession(PulseBackendOptions options_) : options(std::move(options_)) {}
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;
  ~PulseSession() { shut_down({}); }

  // Connects and waits at most one step for the context. Failure: the server's description, or a
  // sentence for what could not be made or did not answer.
  std::expected<void, std::string> connect() {
    loop = pa_threaded_mainloop_new();
    if (!loop) return std::unexpected(std::string("could not create the PulseAudio main loop"));
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), kClientName);
    if (!context) return std::unexpected(std::string("could not create a PulseAudio context"));
    pa_context_set_state_callback(context, &PulseSession::on_context_state, this);
    const char* server = options.server ? options.server->c_str() : nullptr;
    if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(error_text_locked());
    if (pa_threaded_mainloop_start(loop) < 0)
      return std::unexpected(std::string("could not start the PulseAudio main loop"));
    loop_running = true;

    const bool settled = wait([&] { return context_state == PA_CONTEXT_READY || context_broken_locked(); });
    {
      std::lock_guard lock(mutex);
      if (context_state == PA_CONTEXT_READY) return {};
    }
    return std::unexpected(settled ? error_text() : std::string("timed out connecting to the sound server"));
  }

  // Cancels what is still asked of the server, runs `release` (the owner's streams) under the
  // main-loop lock, disconnects and ends the loop's thread. Safe to call twice.
  void shut_down(const std::function<void()>& release) {
    if (!loop) return;
    if (loop_running) pa_threaded_mainloop_lock(loop);
    for (pa_operation* op : operations) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    operations.clear();
    if (release) release();
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    if (loop_running) {
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
    }
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
    loop_running = false;
  }

  void lock() const { pa_threaded_mainloop_lock(loop); }
  void unlock() const { pa_threaded_mainloop_unlock(loop); }

  // At most one step; whether `pred` holds at the end.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, options.step_timeout, [&] { return pred(); });
  }

  // Keeps an operation until it is done or cancelled at shut-down. Caller holds the main-loop lock.
  void keep(pa_operation* op) {
    std::erase_if(operations, [](pa_operation* o) {
      if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(o);
      return true;
    });
    if (op) operations.push_back(op);
  }

  // Caller holds the main-loop lock (or the loop does not run yet).
  std::string error_text_locked() const {
    const int e = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    return pa_strerror(e == PA_OK ? PA_ERR_CONNECTIONTERMINATED : e);
  }
  std::string error_text() const {
    lock();
    auto text = error_text_locked();
    unlock();
    return text;
  }

  // Caller holds `mutex`.
  bool context_broken_locked() const {
    return context_state == PA_CONTEXT_FAILED || context_state == PA_CONTEXT_TERMINATED;
  }
  bool context_broken() const {
    std::lock_guard guard(mutex);
    return context_broken_locked();
  }

  // The buffer event, set from a callback (main-loop lock held).
  void fire_event() {
    {
      std::lock_guard guard(mutex);
      event = true;
    }
    changed.notify_all();
  }

  // Fixed after construction.
  const PulseBackendOptions options;
  // Set by connect() before the loop runs, then guarded by the main-loop lock.
  pa_threaded_mainloop* loop = nullptr;
  bool loop_running = false;
  pa_context* context = nullptr;
  std::vector<pa_operation*> operations;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  pa_context_state_t context_state = PA_CONTEXT_UNCONNECTED;
  bool event = false;

 private:
  static void on_context_state(pa_context* c, void* self) {
    auto* s = static_cast<PulseSession*>(self);
    const pa_context_state_t state = pa_context_get_state(c);
    {
      std::lock_guard guard(s->mutex);
      s->context_state = state;
    }
    s->changed.notify_all();
  }
};

// The monitor source of the default output (or the configured source), recorded as one stream.
//
// Locks: see PulseSession. `stream_` is guarded by the main-loop lock; the fields below `mutex` by
// the session's mutex.
class OutputMonitorStream final : public LoopbackStream {
 public:
  explicit OutputMonitorStream(PulseBackendOptions options) : session_(std::move(options)) {}
  ~OutputMonitorStream() override {
    session_.shut_down([this] {
      if (!stream_) return;
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    });
  }

  std::expected<void, std::string> open();

  std::expected<void, std::string> read_packet(std::vector<std::uint8_t>& out) override {
    session_.lock();
    auto result = read_locked(out);
    session_.unlock();
    return result;
  }

  void wait_for_buffer_event(std::chrono::milliseconds max) override {
    std::unique_lock lock(session_.mutex);
    session_.changed.wait_for(lock, max, [&] { return session_.event || broken_locked(); });
    session_.event = false;  // auto-reset
  }

 private:
  std::expected<void, std::string> read_locked(std::vector<std::uint8_t>& out) {
    if (pa_context_get_state(session_.context) != PA_CONTEXT_READY ||
        pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected(session_.error_text_locked());
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return std::unexpected(session_.error_text_locked());
    if (bytes == 0) return {};
    // A hole (no data) is time the output played nothing we were given: silence of its length keeps
    // the far side in step with the microphone, as the process-tree mix does.
    if (data) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      out.insert(out.end(), p, p + bytes);
    } else {
      out.resize(out.size() + bytes, 0);
    }
    if (pa_stream_drop(stream_) < 0) return std::unexpected(session_.error_text_locked());
    // One packet per cycle: while more are waiting the event stays set, so the backlog cannot grow.
    if (pa_stream_readable_size(stream_) > 0) {
      std::lock_guard lock(session_.mutex);
      session_.event = true;
    }
    return {};
  }

  // Caller holds the session's mutex.
  bool broken_locked() const {
    return session_.context_broken_locked() || stream_state_ == PA_STREAM_FAILED ||
           stream_state_ == PA_STREAM_TERMINATED;
  }
  bool broken() const {
    std::lock_guard lock(session_.mutex);
    return broken_locked();
  }

  template <class Pred>
  bool wait(Pred pred) {
    return session_.wait(pred);
  }

  // ---- callbacks (main-loop thread, main-loop lock held) ----
  static void on_stream_state(pa_stream* st, void* self) {
    auto* s = static_cast<OutputMonitorStream*>(self);
    const pa_stream_state_t state = pa_stream_get_state(st);
    {
      std::lock_guard lock(s->session_.mutex);
      s->stream_state_ = state;
    }
    s->session_.changed.notify_all();
  }
  static void on_read(pa_stream*, std::size_t, void* self) {
    static_cast<OutputMonitorStream*>(self)->session_.fire_event();
  }
  static void on_server_info(pa_context*, const pa_server_info* info, void* self) {
    auto* s = static_cast<OutputMonitorStream*>(self);
    {
      std::lock_guard lock(s->session_.mutex);
      s->server_info_done_ = true;
      if (info && info->default_sink_name) s->default_sink_ = info->default_sink_name;
    }
    s->session_.changed.notify_all();
  }
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* s = static_cast<OutputMonitorStream*>(self);
    {
      std::lock_guard lock(s->session_.mutex);
      if (info && info->monitor_source_name) s->monitor_ = info->monitor_source_name;
      if (eol != 0) s->sink_info_done_ = true;
    }
    s->session_.changed.notify_all();
  }
  static void on_cork(pa_stream*, int success, void* self) {
    auto* s = static_cast<OutputMonitorStream*>(self);
    {
      std::lock_guard lock(s->session_.mutex);
      s->uncorked_ = success ? 1 : 0;
    }
    s->session_.changed.notify_all();
  }

  PulseSession session_;
  // Guarded by the main-loop lock.
  pa_stream* stream_ = nullptr;
  // Guarded by session_.mutex.
  pa_stream_state_t stream_state_ = PA_STREAM_UNCONNECTED;
  bool server_info_done_ = false;
  std::string default_sink_;
  bool sink_info_done_ = false;
  std::string monitor_;
  int uncorked_ = -1;
};

std::expected<void, std::string> OutputMonitorStream::open() {
  // Connecting to the sound server stands for finding the devices.
  if (auto connected = session_.connect(); !connected)
    return std::unexpected(open_error::device_enumerator(connected.error()));
  pa_context* context = session_.context;

  std::string source;
  if (session_.options.source) {
    source = *session_.options.source;
  } else {
    session_.lock();
    session_.keep(pa_context_get_server_info(context, &OutputMonitorStream::on_server_info, this));
    session_.unlock();
    if (!wait([&] { return server_info_done_ || broken_locked(); }) || broken())
      return std::unexpected(open_error::default_render_device("the sound server did not answer"));
    std::string sink;
    {
      std::lock_guard lock(session_.mutex);
      sink = default_sink_;
    }
    if (sink.empty()) return std::unexpected(open_error::default_render_device("no default output device"));
    session_.lock();
    session_.keep(
        pa_context_get_sink_info_by_name(context, sink.c_str(), &OutputMonitorStream::on_sink_info, this));
    session_.unlock();
    if (!wait([&] { return sink_info_done_ || broken_locked(); }) || broken())
      return std::unexpected(open_error::default_render_device("the sound server did not answer"));
    {
      std::lock_guard lock(session_.mutex);
      source = monitor_;
    }
    if (source.empty())
      return std::unexpected(open_error::default_render_device("output " + sink + " has no monitor"));
  }

  // The server converts whatever the sink mixes into this format.
  const pa_sample_spec spec = capture_spec();
  const pa_channel_map map = stereo_map();
  session_.lock();
  stream_ = pa_stream_new(context, "System audio", &spec, &map);
  if (!stream_) {
    auto e = session_.error_text_locked();
    session_.unlock();
    return std::unexpected(open_error::audio_client(e));
  }
  pa_stream_set_state_callback(stream_, &OutputMonitorStream::on_stream_state, this);
  pa_stream_set_read_callback(stream_, &OutputMonitorStream::on_read, this);
  const pa_buffer_attr attr = record_attr();
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  const int connected = pa_stream_connect_record(stream_, source.c_str(), &attr, flags);
  const std::string connect_error = connected < 0 ? session_.error_text_locked() : std::string();
  session_.unlock();
  if (connected < 0) return std::unexpected(open_error::initialize_client(connect_error));

  if (!wait([&] { return stream_state_ == PA_STREAM_READY || broken_locked(); }))
    return std::unexpected(open_error::initialize_client("timed out waiting for the record stream"));
  if (broken()) return std::unexpected(open_error::initialize_client(session_.error_text()));

  session_.lock();
  session_.keep(pa_stream_cork(stream_, 0, &OutputMonitorStream::on_cork, this));
  session_.unlock();
  if (!wait([&] { return uncorked_ >= 0 || broken_locked(); }))
    return std::unexpected(open_error::start_stream("timed out starting the record stream"));
  {
    std::unique_lock lock(session_.mutex);
    if (uncorked_ != 1) {
      lock.unlock();
      return std::unexpected(open_error::start_stream(session_.error_text()));
    }
  }
  return {};
}

// The playing streams (sink inputs) of one process tree: every one whose client is the root process
// or one of its descendants, each recorded through a monitor stream of its own
// (pa_stream_set_monitor_stream), mixed into one stream. The server reports new, changed and removed
// sink inputs; each report leads to a fresh look at the clients, sinks and sink inputs, which joins
// the streams of the tree not yet recorded and drops the ones that ended.
//
// Locks: see PulseSession. Guarded by the main-loop lock: monitors_, mixer_, refused_, the scan state
// and next_source_. Guarded by the session's mutex: the fields below it that the opener waits on.
class ProcessTreeStream final : public LoopbackStream {
 public:
  ProcessTreeStream(PulseBackendOptions options, std::uint32_t root)
      : session_(std::move(options)), root_(root), machine_ids_(local_machine_ids()) {}
  ~ProcessTreeStream() override {
    session_.shut_down([this] {
      if (session_.context) pa_context_set_subscribe_callback(session_.context, nullptr, nullptr);
      for (auto& [index, monitor] : monitors_) close_monitor_locked(*monitor);
      monitors_.clear();
    });
  }

  // Failure: what failed, the {e} of "loopback client for pid {pid}: {e}".
  std::expected<void, std::string> open();

  // The mix of what every stream of the tree delivered since the last read (nothing while none plays).
  std::expected<void, std::string> read_packet(std::vector<std::uint8_t>& out) override {
    session_.lock();
    if (pa_context_get_state(session_.context) != PA_CONTEXT_READY) {
      auto e = session_.error_text_locked();
      session_.unlock();
      return std::unexpected(std::move(e));
    }
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      drain_locked(*it->second);
      it = alive_locked(*it->second) ? std::next(it) : release_locked(it);
    }
    mixer_.mix(out);
    session_.unlock();
    return {};
  }

  void wait_for_buffer_event(std::chrono::milliseconds max) override {
    std::unique_lock lock(session_.mutex);
    session_.changed.wait_for(lock, max, [&] { return session_.event || session_.context_broken_locked(); });
    session_.event = false;  // auto-reset
  }

 private:
  struct Monitor {
    ProcessTreeStream* owner = nullptr;
    std::uint32_t sink_input = PA_INVALID_INDEX;
    StreamMixer::SourceId source = 0;
    pa_stream* stream = nullptr;
    bool initial = false;    // joined by the first look: the opener waits for it
    bool was_ready = false;  // the server accepted it once
  };
  using Monitors = std::map<std::uint32_t, std::unique_ptr<Monitor>>;  // by sink input

  struct ScannedInput {
    std::uint32_t index;
    std::uint32_t client;
    std::uint32_t sink;
  };

  // How a stream joined by the first look settled: empty error for recording (or already ended).
  struct InitialJoin {
    bool settled = false;
    std::string error;
  };

  // ---- caller holds the main-loop lock ----

  static bool alive_locked(const Monitor& m) {
    const pa_stream_state_t state = pa_stream_get_state(m.stream);
    return state == PA_STREAM_UNCONNECTED || state == PA_STREAM_CREATING || state == PA_STREAM_READY;
  }

  // Hands what the stream delivered to the mix: at most kMaxDrainBytes, the rest at the next read.
  void drain_locked(Monitor& m) {
    if (pa_stream_get_state(m.stream) != PA_STREAM_READY) return;
    std::size_t taken = 0;
    while (taken < kMaxDrainBytes) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(m.stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole is a gap in this stream; silence keeps it in step with the others.
      if (data)
        mixer_.push(m.source, std::span(static_cast<const std::uint8_t*>(data), bytes));
      else
        mixer_.push_silence(m.source, bytes);
      taken += bytes;
      if (pa_stream_drop(m.stream) < 0) return;
    }
    if (pa_stream_readable_size(m.stream) > 0) session_.fire_event();
  }

  void close_monitor_locked(Monitor& m) {
    pa_stream_set_state_callback(m.stream, nullptr, nullptr);
    pa_stream_set_read_callback(m.stream, nullptr, nullptr);
    if (alive_locked(m)) pa_stream_disconnect(m.stream);
    pa_stream_unref(m.stream);
    m.stream = nullptr;
  }

  // Drops a stream of the tree: what it delivered is still mixed, then it is forgotten.
  Monitors::iterator release_locked(Monitors::iterator it) {
    Monitor& m = *it->second;
    drain_locked(m);
    mixer_.end(m.source);
    if (!m.was_ready) ++refused_[m.sink_input];
    if (m.initial) {
      // Gone before it settled (its stream ended): the opener has nothing to wait for.
      {
        std::lock_guard lock(session_.mutex);
        initial_[m.sink_input].settled = true;
      }
      session_.changed.notify_all();
    }
    pulse_log()->info("system audio: stopped recording stream #{} of the process tree of pid {}",
                      m.sink_input, root_);
    close_monitor_locked(m);
    return monitors_.erase(it);
  }

  // Asks for the clients, sinks and sink inputs; a look already under way is repeated once it ends.
  void request_scan_locked() {
    if (pa_context_get_state(session_.context) != PA_CONTEXT_READY) return;
    if (scanning_) {
      rescan_ = true;
      return;
    }
    scanning_ = true;
    parts_left_ = 3;
    scan_error_.clear();
    scan_clients_.clear();
    scan_sinks_.clear();
    scan_inputs_.clear();
    // The server answers in order, so the sink inputs come last.
    ask_locked(pa_context_get_client_info_list(session_.context, &ProcessTreeStream::on_client, this));
    ask_locked(pa_context_get_sink_info_list(session_.context, &ProcessTreeStream::on_sink, this));
    ask_locked(
        pa_context_get_sink_input_info_list(session_.context, &ProcessTreeStream::on_sink_input, this));
  }

  void ask_locked(pa_operation* op) {
    if (op)
      session_.keep(op);
    else
      scan_part_done_locked(session_.error_text_locked());
  }

  void scan_part_done_locked(const std::string& error) {
    if (!error.empty() && scan_error_.empty()) scan_error_ = error;
    if (--parts_left_ > 0) return;
    scanning_ = false;
    bool first = false;
    {
      std::lock_guard lock(session_.mutex);
      first = scans_done_ == 0;
    }
    // A partial answer would drop streams that still play: it is not acted on.
    if (scan_error_.empty())
      reconcile_locked(first);
    else
      pulse_log()->warn("system audio: the sound server did not list its streams: {}", scan_error_);
    {
      std::lock_guard lock(session_.mutex);
      if (first) first_scan_error_ = scan_error_;
      ++scans_done_;
    }
    session_.changed.notify_all();
    if (rescan_) {
      rescan_ = false;
      request_scan_locked();
    }
  }

  void reconcile_locked(bool first) {
    std::set<std::uint32_t> present;
    for (const ScannedInput& input : scan_inputs_) {
      present.insert(input.index);
      if (auto it = monitors_.find(input.index); it != monitors_.end()) {
        if (alive_locked(*it->second)) continue;
        release_locked(it);  // moved to another output, or refused: joined afresh below
      }
      if (auto r = refused_.find(input.index); r != refused_.end() && r->second >= kMaxRefusedJoins) continue;
      const auto client = scan_clients_.find(input.client);
      if (client == scan_clients_.end() || !client->second || !in_process_tree(*client->second, root_))
        continue;
      const auto sink = scan_sinks_.find(input.sink);
      if (sink == scan_sinks_.end() || sink->second == PA_INVALID_INDEX) continue;
      join_locked(input.index, sink->second, *client->second, first);
    }
    for (auto it = monitors_.begin(); it != monitors_.end();)
      it = present.contains(it->first) ? std::next(it) : release_locked(it);
    std::erase_if(refused_, [&](const auto& entry) { return !present.contains(entry.first); });
  }

  void join_locked(std::uint32_t sink_input, std::uint32_t monitor_source, std::uint32_t pid, bool initial) {
    auto m = std::make_unique<Monitor>();
    m->owner = this;
    m->sink_input = sink_input;
    m->source = next_source_++;
    m->initial = initial;
    auto refused = [&](std::string e) {
      ++refused_[sink_input];
      pulse_log()->warn("system audio: the sound server refused to record stream #{}: {}", sink_input, e);
      if (!initial) return;
      std::lock_guard lock(session_.mutex);
      initial_[sink_input] = InitialJoin{.settled = true, .error = std::move(e)};
    };

    const pa_sample_spec spec = capture_spec();
    const pa_channel_map map = stereo_map();
    m->stream = pa_stream_new(session_.context, "System audio of one process", &spec, &map);
    if (!m->stream) return refused(session_.error_text_locked());
    if (pa_stream_set_monitor_stream(m->stream, sink_input) < 0) {
      auto e = session_.error_text_locked();
      pa_stream_unref(m->stream);
      return refused(std::move(e));
    }
    pa_stream_set_state_callback(m->stream, &ProcessTreeStream::on_monitor_state, m.get());
    pa_stream_set_read_callback(m->stream, &ProcessTreeStream::on_monitor_read, m.get());
    const pa_buffer_attr attr = record_attr();
    // Not moved along: a stream that moves to another output is joined afresh on that output.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const std::string source = std::to_string(monitor_source);
    if (pa_stream_connect_record(m->stream, source.c_str(), &attr, flags) < 0) {
      auto e = session_.error_text_locked();
      pa_stream_set_state_callback(m->stream, nullptr, nullptr);
      pa_stream_set_read_callback(m->stream, nullptr, nullptr);
      pa_stream_unref(m->stream);
      return refused(std::move(e));
    }
    mixer_.add(m->source);
    if (initial) {
      std::lock_guard lock(session_.mutex);
      initial_[sink_input] = InitialJoin{};
    }
    pulse_log()->info("system audio: recording stream #{} of pid {} in the process tree of pid {}",
                      sink_input, pid, root_);
    monitors_.emplace(sink_input, std::move(m));
  }

  // ---- callbacks (main-loop thread, main-loop lock held) ----

  static void on_subscribe(pa_context*, pa_subscription_event_type_t t, std::uint32_t index, void* self) {
    auto* s = static_cast<ProcessTreeStream*>(self);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    auto it = s->monitors_.find(index);
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (it != s->monitors_.end()) {
        s->release_locked(it);
        s->session_.fire_event();  // its last frames no longer hold up the mix
      }
      s->refused_.erase(index);
      return;
    }
    // A change of a stream already recorded (volume, cork, properties) changes nothing here.
    if (type == PA_SUBSCRIPTION_EVENT_CHANGE && it != s->monitors_.end() && alive_locked(*it->second)) return;
    s->request_scan_locked();
  }

  static void on_subscribed(pa_context*, int success, void* self) {
    auto* s = static_cast<ProcessTreeStream*>(self);
    {
      std::lock_guard lock(s->session_.mutex);
      s->subscribe_answered_ = true;
      s->subscribed_ = success != 0;
    }
    s->session_.changed.notify_all();
  }

  static void on_client(pa_context*, const pa_client_info* info, int eol, void* self) {
    auto* s = static_cast<ProcessTreeStream*>(self);
    if (eol < 0) return s->scan_part_done_locked(s->session_.error_text_locked());
    if (info) s->scan_clients_[info->index] = client_pid(info->proplist, s->machine_ids_);
    if (eol > 0) s->scan_part_done_locked({});
  }

  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* s = static_cast<ProcessTreeStream*>(self);
    if (eol < 0) return s->scan_part_done_locked(s->session_.error_text_locked());
    if (info) s->scan_sinks_[info->index] = info->monitor_source;
    if (eol > 0) s->scan_part_done_locked({});
  }

  static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    auto* s = static_cast<ProcessTreeStream*>(self);
    if (eol < 0) return s->scan_part_done_locked(s->session_.error_text_locked());
    if (info && info->client != PA_INVALID_INDEX)
      s->scan_inputs_.push_back(
          ScannedInput{.index = info->index, .client = info->client, .sink = info->sink});
    if (eol > 0) s->scan_part_done_locked({});
  }

  static void on_monitor_state(pa_stream* st, void* data) {
    auto* m = static_cast<Monitor*>(data);
    ProcessTreeStream* s = m->owner;
    const pa_stream_state_t state = pa_stream_get_state(st);
    if (state == PA_STREAM_READY) m->was_ready = true;
    const bool ended = state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    if (m->initial && (state == PA_STREAM_READY || ended)) {
      const int e = pa_context_errno(s->session_.context);
      // A stream that ended while its monitor started (gone, or its monitor killed with it) is no
      // failure: there is nothing to record.
      const bool benign = e == PA_ERR_NOENTITY || e == PA_ERR_KILLED;
      std::string error =
          state == PA_STREAM_FAILED && !benign ? pa_strerror(e == PA_OK ? PA_ERR_UNKNOWN : e) : std::string();
      std::lock_guard lock(s->session_.mutex);
      s->initial_[m->sink_input] = InitialJoin{.settled = true, .error = std::move(error)};
    }
    if (ended) {
      // Moved to another output (joined there afresh) or gone: the next look tells which.
      s->request_scan_locked();
      s->session_.fire_event();
    }
    s->session_.changed.notify_all();
  }

  static void on_monitor_read(pa_stream*, std::size_t, void* data) {
    static_cast<Monitor*>(data)->owner->session_.fire_event();
  }

  PulseSession session_;
  // Fixed after construction.
  const std::uint32_t root_;
  const std::vector<std::string> machine_ids_;

  // Guarded by the main-loop lock.
  Monitors monitors_;
  StreamMixer mixer_{kMaxLagFrames};
  StreamMixer::SourceId next_source_ = 1;
  std::map<std::uint32_t, int> refused_;  // by sink input: monitors the server did not accept
  bool scanning_ = false;
  bool rescan_ = false;
  int parts_left_ = 0;
  std::string scan_error_;
  std::map<std::uint32_t, std::optional<std::uint32_t>> scan_clients_;  // client index: its process
  std::map<std::uint32_t, std::uint32_t> scan_sinks_;                   // sink index: its monitor source
  std::vector<ScannedInput> scan_inputs_;

  // Guarded by session_.mutex.
  bool subscribe_answered_ = false;
  bool subscribed_ = false;
  int scans_done_ = 0;
  std::string first_scan_error_;
  std::map<std::uint32_t, InitialJoin> initial_;
};

std::expected<void, std::string> ProcessTreeStream::open() {
  if (!process_exists(root_)) return std::unexpected(std::string("no such process"));
  if (auto connected = session_.connect(); !connected)
    return std::unexpected("could not reach the sound server: " + connected.error());

  // Subscribed before the first look, so that no stream starting in between is missed.
  session_.lock();
  pa_context_set_subscribe_callback(session_.context, &ProcessTreeStream::on_subscribe, this);
  pa_operation* op = pa_context_subscribe(session_.context, PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                          &ProcessTreeStream::on_subscribed, this);
  const std::string subscribe_error = op ? std::string() : session_.error_text_locked();
  session_.keep(op);
  session_.unlock();
  if (!op) return std::unexpected("the sound server refused to report its streams: " + subscribe_error);
  if (!session_.wait([&] { return subscribe_answered_ || session_.context_broken_locked(); }))
    return std::unexpected(std::string("the sound server did not answer in time"));
  {
    std::unique_lock lock(session_.mutex);
    if (!subscribed_) {
      lock.unlock();
      return std::unexpected("the sound server refused to report its streams: " + session_.error_text());
    }
  }

  session_.lock();
  request_scan_locked();
  session_.unlock();
  if (!session_.wait([&] { return scans_done_ > 0 || session_.context_broken_locked(); }))
    return std::unexpected(std::string("the sound server did not list its streams in time"));
  if (session_.context_broken()) return std::unexpected("lost the sound server: " + session_.error_text());
  {
    std::unique_lock lock(session_.mutex);
    if (!first_scan_error_.empty())
      return std::unexpected("the sound server refused to list its streams: " + first_scan_error_);
  }

  // The streams that play now are recorded before the capture counts as started.
  session_.wait([&] {
    return session_.context_broken_locked() ||
           std::all_of(initial_.begin(), initial_.end(), [](const auto& e) { return e.second.settled; });
  });
  if (session_.context_broken()) return std::unexpected("lost the sound server: " + session_.error_text());
  std::lock_guard lock(session_.mutex);
  for (const auto& [index, join] : initial_) {
    if (!join.settled)
      return std::unexpected("timed out starting the record stream of stream #" + std::to_string(index));
    if (!join.error.empty())
      return std::unexpected("the sound server refused to record stream #" + std::to_string(index) + ": " +
                             join.error);
  }
  return {};
}

class PulseLoopbackBackend final : public LoopbackBackend {
 public:
  explicit PulseLoopbackBackend(PulseBackendOptions options) : options_(std::move(options)) {}

  std::expected<std::unique_ptr<LoopbackStream>, std::string> open(
      std::optional<std::uint32_t> target_pid) override {
    if (target_pid) {
      auto stream = std::make_unique<ProcessTreeStream>(options_, *target_pid);
      if (auto opened = stream->open(); !opened)
        return std::unexpected(open_error::process_loopback(*target_pid, opened.error()));
      return stream;
    }
    auto stream = std::make_unique<OutputMonitorStream>(options_);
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
