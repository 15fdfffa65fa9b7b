#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "audio/fake_backend.h"
#include "audio/pulse_backend.h"
#include "audio/recording_sink.h"
#include "core/logging_capture.h"
#include "core/process.h"
#include "support/eventually.h"

extern char** environ;

namespace quorval::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::decode_chunk;
using testing::RecordingSink;

constexpr auto kPulseDeadline = 10s;
constexpr const char* kSink = "quorval_test_out";

// A pid that no process can have: pids stay below the kernel's pid_max.
std::uint32_t pid_without_process() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 0;
  in >> pid_max;
  return pid_max > 0 ? pid_max : 4194304u;
}

TEST(PulseBackend, ProcessTargetFailuresNameThePidAndWhatFailed) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    std::uint32_t pid;
    std::string server;
    std::string what;
  };
  const std::vector<Case> cases = {
      {pid_without_process(), "unix:/nonexistent/quorval/native", "no such process"},
      {0u, "unix:/nonexistent/quorval/native", "no such process"},
      {self, "unix:/nonexistent/quorval/native", "could not reach the sound server: "},
  };
  for (const auto& c : cases) {
    auto opened =
        make_pulse_loopback_backend({.server = c.server, .source = std::nullopt, .step_timeout = 5000ms})
            ->open(c.pid);
    ASSERT_FALSE(opened.has_value()) << c.pid;
    const std::string prefix = "loopback client for pid " + std::to_string(c.pid) + ": ";
    EXPECT_TRUE(opened.error().starts_with(prefix + c.what)) << opened.error();
  }
}

TEST(PulseBackend, UnreachableServerFailsTheFirstStep) {
  auto opened =
      make_pulse_loopback_backend(
          {.server = "unix:/nonexistent/quorval/native", .source = std::nullopt, .step_timeout = 5000ms})
          ->open(std::nullopt);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().starts_with("device enumerator: ")) << opened.error();
}

// A sine tone as a 48 kHz mono 16-bit WAV file, for paplay.
void write_tone_wav(const fs::path& path, double hz, double amplitude, double seconds) {
  constexpr std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  std::string b;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  b += "RIFF";
  put(36 + frames * 2, 4);
  b += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(rate, 4);
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  b += "data";
  put(frames * 2, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * hz * i / rate);
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767)), 2);
  }
  std::ofstream(path, std::ios::binary) << b;
}

// Goertzel: the power of one frequency in 16 kHz samples.
double tone_power(const std::vector<std::int16_t>& samples, double hz) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / 16000.0);
  double s1 = 0, s2 = 0;
  for (auto x : samples) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// A process of the test's own whose pid the test needs while it runs: a process group of its own,
// standard output and error on /dev/null, standard input a pipe when asked; killed with its whole
// group and reaped at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        bool with_input = false) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [k, v] : env) replaced = replaced || entry.starts_with(k + "=");
      if (!replaced) envs.emplace_back(entry);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (with_input && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (with_input)
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (with_input) {
      ::close(pipe_fds[0]);
      input_ = pipe_fds[1];
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (input_ >= 0) ::close(input_);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool started() const { return pid_ > 0; }
  bool write_line(std::string line) {
    line += '\n';
    return input_ >= 0 && ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// A private PulseAudio server with one null sink as its default output, in a temporary home.
class PulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorval-audio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    env_ = {{"HOME", (root_ / "home").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"PULSE_RUNTIME_PATH", (root_ / "run" / "pulse").string()},
            {"PULSE_COOKIE", (root_ / "cookie").string()}};
    // Our own client reads (and would create) its cookie here instead of in the real home.
    ::setenv("PULSE_COOKIE", (root_ / "cookie").c_str(), 1);
    core::ignore_sigpipe();  // a shell that died must not kill the test through its input pipe
    server_ = "unix:" + (root_ / "run" / "pulse" / "native").string();

    server_thread_ = std::thread([this] {
      core::ProcessOptions options;
      options.program = "pulseaudio";
      options.args = {"--daemonize=no",
                      "-n",
                      "--exit-idle-time=-1",
                      "--use-pid-file=no",
                      std::string("--load=module-null-sink sink_name=") + kSink +
                          " rate=48000 format=float32le channels=2",
                      "--load=module-native-protocol-unix"};
      options.env = env_;
      options.stdout_mode = core::OutputMode::discard;
      options.stderr_mode = core::OutputMode::capture;
      options.timeout = 300s;
      options.should_stop = [this] { return stop_server_.load(); };
      auto result = core::run_process(options);
      server_started_ = result.has_value();
      if (result) server_log_ = result->err;
      server_done_ = true;
    });
    const bool up = quorval::testing::eventually([&] { return server_done_ || pactl({"info"}); }, kPulseDeadline, 10ms);
    if (!up || server_done_) {
      shut_down();
      // scripts/setup installs it: a server that does not answer is a failure, with its own log.
      FAIL() << "the PulseAudio server did not answer: " << server_log_;
    }
    ASSERT_TRUE(pactl({"set-default-sink", kSink}));
  }

  void TearDown() override {
    shut_down();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void shut_down() {
    stop_server_ = true;
    if (server_thread_.joinable()) server_thread_.join();
  }

  std::optional<std::string> pactl_output(std::vector<std::string> args) {
    core::ProcessOptions options;
    options.program = "pactl";
    options.args = {"--server=" + server_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env_;
    options.stderr_mode = core::OutputMode::discard;
    options.timeout = 5s;
    auto result = core::run_process(options);
    if (!result || result->exit_code != 0) return std::nullopt;
    return result->out;
  }
  bool pactl(std::vector<std::string> args) { return pactl_output(std::move(args)).has_value(); }

  // How many playback streams (sink inputs) or record streams (source outputs) the server has; -1
  // when it could not be asked.
  int count(const char* kind) {
    auto out = pactl_output({"list", "short", kind});
    if (!out) return -1;
    return static_cast<int>(std::count(out->begin(), out->end(), '\n'));
  }
  int sink_inputs() { return count("sink-inputs"); }
  int source_outputs() { return count("source-outputs"); }

  // A null sink renders as far ahead as its streams allow (2 s while it has none, as right after the
  // server started), and a monitor that joins hears only what is rendered after it. Suspending and
  // resuming it once the players are connected makes it render in their short blocks from then on.
  bool render_in_short_blocks(const std::string& sink = kSink) {
    return pactl({"suspend-sink", sink, "1"}) && pactl({"suspend-sink", sink, "0"});
  }

  // One column of a short listing, per line.
  std::vector<std::string> column(const char* kind, std::size_t n) {
    std::vector<std::string> values;
    auto out = pactl_output({"list", "short", kind});
    if (!out) return values;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string field;
      for (std::size_t i = 0; i <= n && std::getline(fields, field, '\t'); ++i) {
        if (i == n) values.push_back(field);
      }
    }
    return values;
  }
  // The index of a source by name, empty when there is none.
  std::string source_index(const std::string& name) {
    const auto indexes = column("sources", 0);
    const auto names = column("sources", 1);
    for (std::size_t i = 0; i < std::min(indexes.size(), names.size()); ++i)
      if (names[i] == name) return indexes[i];
    return {};
  }

  // paplay of a WAV file into the sink, as a process of its own, asking for a short latency.
  std::unique_ptr<Child> play_file(const fs::path& wav) {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"paplay", "--server=" + server_, std::string("--device=") + kSink,
                                 "--latency-msec=20", wav.string()},
        env_);
    EXPECT_TRUE(child->started());
    return child;
  }

  // The samples of the captured chunks from the first one (at `from` or later) that carries sound, at
  // least `n` of them.
  static std::optional<std::vector<std::int16_t>> collect_sound(const RecordingSink& sink, std::size_t n,
                                                                std::size_t from = 0) {
    std::vector<std::int16_t> samples;
    std::size_t seen = from;
    const auto until = std::chrono::steady_clock::now() + kPulseDeadline;
    while (samples.size() < n) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      sink.wait_for_count(seen + 1, 200ms);
      const auto chunks = sink.chunks();
      for (; seen < chunks.size(); ++seen) {
        auto chunk = decode_chunk(chunks[seen]);
        if (!chunk) return std::nullopt;
        if (samples.empty() && chunk->level < 0.05f) continue;
        samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
      }
    }
    return samples;
  }

  // Plays `seconds` of a 440 Hz tone of the given amplitude into the sink, on a thread of its own.
  std::thread play_tone(float amplitude, double seconds) {
    std::vector<float> samples;
    const auto frames = static_cast<std::size_t>(48000 * seconds);
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
      samples.push_back(v);
      samples.push_back(v);
    }
    const auto bytes = stereo_frames_bytes(samples);
    core::ProcessOptions options;
    options.program = "pacat";
    options.args = {"--playback",
                    "--server=" + server_,
                    std::string("--device=") + kSink,
                    "--format=float32le",
                    "--rate=48000",
                    "--channels=2",
                    "--raw"};
    options.env = env_;
    options.input_mode = core::InputMode::data;
    options.input.assign(bytes.begin(), bytes.end());
    options.timeout = 60s;
    options.should_stop = [this] { return stop_server_.load(); };
    return std::thread([options] { (void)core::run_process(options); });
  }

  std::shared_ptr<LoopbackBackend> backend() {
    return make_pulse_loopback_backend({.server = server_, .source = std::nullopt, .step_timeout = 5000ms});
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string server_;
  std::thread server_thread_;
  std::atomic<bool> stop_server_{false};
  std::atomic<bool> server_done_{false};
  bool server_started_ = false;
  std::string server_log_;
};

TEST_F(PulseServer, CapturesWhatTheDefaultOutputPlaysAsLeveledChunks) {
  AudioState state(backend());
  auto sink = std::make_shared<RecordingSink>();
  std::weak_ptr<RecordingSink> watched = sink;
  // pid 0, the listed source, is the default output.
  auto started = start_system_audio(state, {.target_pid = 0u, .on_chunk = sink});
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(sink->wait_for_count(1, kPulseDeadline)) << "no chunk from the monitor of the default output";

  std::thread tone = play_tone(0.5f, 3.0);
  bool heard = false;
  const auto until = std::chrono::steady_clock::now() + kPulseDeadline;
  std::size_t seen = 0;
  while (!heard && std::chrono::steady_clock::now() < until) {
    sink->wait_for_count(seen + 1, 200ms);
    const auto chunks = sink->chunks();
    for (; seen < chunks.size(); ++seen) {
      auto chunk = decode_chunk(chunks[seen]);
      ASSERT_TRUE(chunk.has_value()) << chunks[seen];
      ASSERT_FALSE(chunk->samples.empty());
      float peak = 0;
      for (auto s : chunk->samples) peak = std::max(peak, std::fabs(s / 32767.0f));
      ASSERT_EQ(chunk->level, peak);
      if (chunk->level > 0.45f && chunk->level < 0.55f) heard = true;
    }
  }
  EXPECT_TRUE(heard) << "the tone never showed in the captured level";

  ASSERT_TRUE(stop_system_audio(state).has_value());
  sink.reset();
  EXPECT_TRUE(quorval::testing::eventually([&] { return watched.expired(); }, kPulseDeadline, 10ms));
  stop_server_ = true;
  tone.join();
}

TEST_F(PulseServer, ServerGoingAwayEndsTheCaptureAsAnError) {
  core::LogCapture log("quorval_desktop_lib::audio");
  AudioState state(backend());
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(start_system_audio(state, {.target_pid = std::nullopt, .on_chunk = sink}).has_value());
  ASSERT_TRUE(sink->wait_for_count(1, kPulseDeadline));
  shut_down();
  EXPECT_TRUE(quorval::testing::eventually([&] { return !system_audio_running(state).value(); }, kPulseDeadline, 10ms));
  EXPECT_TRUE(log.contains("reading a packet failed"));
  const auto chunks = sink->chunks();
  ASSERT_FALSE(chunks.empty());
  auto end = core::read_json_text<AudioEnd>(chunks.back());
  ASSERT_TRUE(end.has_value()) << "the page was not told: " << chunks.back();
  EXPECT_TRUE(end->ended.starts_with("The computer's sound stopped being recorded: ")) << end->ended;
  EXPECT_TRUE(stop_system_audio(state).has_value());
}

constexpr double kLowHz = 440.0;
constexpr double kHighHz = 1250.0;

TEST_F(PulseServer, CapturesOnlyTheStreamsOfTheTargetProcess) {
  write_tone_wav(root_ / "low.wav", kLowHz, 0.3, 20);
  write_tone_wav(root_ / "high.wav", kHighHz, 0.3, 20);
  auto low = play_file(root_ / "low.wav");
  auto high = play_file(root_ / "high.wav");
  ASSERT_TRUE(quorval::testing::eventually([&] { return sink_inputs() == 2; }, kPulseDeadline, 10ms));
  ASSERT_TRUE(render_in_short_blocks());

  struct Case {
    std::uint32_t pid;
    double heard;
    double silent;
  };
  for (const Case& c : {Case{low->pid(), kLowHz, kHighHz}, Case{high->pid(), kHighHz, kLowHz}}) {
    SCOPED_TRACE(c.heard);
    AudioState state(backend());
    auto sink = std::make_shared<RecordingSink>();
    auto started = start_system_audio(state, {.target_pid = c.pid, .on_chunk = sink});
    ASSERT_TRUE(started.has_value()) << started.error();
    auto samples = collect_sound(*sink, 8000);
    ASSERT_TRUE(samples.has_value()) << "no sound from pid " << c.pid;
    EXPECT_GT(tone_power(*samples, c.heard), 100 * tone_power(*samples, c.silent));
    ASSERT_TRUE(stop_system_audio(state).has_value());
    // Every record stream of the capture is gone from the server once it stopped.
    EXPECT_TRUE(quorval::testing::eventually([&] { return source_outputs() == 0; }, kPulseDeadline, 10ms));
  }
}

TEST_F(PulseServer, JoinsAStreamOfAChildStartedLaterAndDropsItWhenItEnds) {
  write_tone_wav(root_ / "low.wav", kLowHz, 0.3, 20);
  write_tone_wav(root_ / "high.wav", kHighHz, 0.3, 20);
  auto other = play_file(root_ / "high.wav");
  ASSERT_TRUE(quorval::testing::eventually([&] { return sink_inputs() == 1; }, kPulseDeadline, 10ms));
  ASSERT_TRUE(render_in_short_blocks());
  // The shell starts its player when told, kills it when told, and then stays.
  Child shell({"sh", "-c",
               "read go; paplay \"--server=$1\" \"--device=$2\" --latency-msec=20 \"$3\" & p=$!; read stop; "
               "kill $p; wait $p; read end",
               "sh", server_, kSink, (root_ / "low.wav").string()},
              env_, true);
  ASSERT_TRUE(shell.started());

  AudioState state(backend());
  auto sink = std::make_shared<RecordingSink>();
  auto started = start_system_audio(state, {.target_pid = shell.pid(), .on_chunk = sink});
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(shell.write_line("go"));
  auto samples = collect_sound(*sink, 8000);
  ASSERT_TRUE(samples.has_value()) << "the child's stream was not joined";
  EXPECT_GT(tone_power(*samples, kLowHz), 100 * tone_power(*samples, kHighHz));
  EXPECT_EQ(source_outputs(), 1);

  ASSERT_TRUE(shell.write_line("stop"));
  EXPECT_TRUE(quorval::testing::eventually([&] { return sink_inputs() == 1 && source_outputs() == 0; }, kPulseDeadline, 10ms));
  EXPECT_TRUE(system_audio_running(state).value());
  ASSERT_TRUE(stop_system_audio(state).has_value());
}

TEST_F(PulseServer, FollowsAStreamOfTheTreeMovedToAnotherOutput) {
  write_tone_wav(root_ / "low.wav", kLowHz, 0.3, 20);
  auto player = play_file(root_ / "low.wav");
  ASSERT_TRUE(quorval::testing::eventually([&] { return sink_inputs() == 1; }, kPulseDeadline, 10ms));
  ASSERT_TRUE(render_in_short_blocks());
  AudioState state(backend());
  auto sink = std::make_shared<RecordingSink>();
  auto started = start_system_audio(state, {.target_pid = player->pid(), .on_chunk = sink});
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(collect_sound(*sink, 1600).has_value());

  const std::string other = "quorval_test_other";
  ASSERT_TRUE(pactl({"load-module", "module-null-sink", "sink_name=" + other, "rate=48000",
                     "format=float32le", "channels=2"}));
  const auto inputs = column("sink-inputs", 0);
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_TRUE(pactl({"move-sink-input", inputs[0], other}));
  ASSERT_TRUE(render_in_short_blocks(other));
  // The server ended the monitor on the first output; a new one records the stream on the other.
  const std::string other_monitor = source_index(other + ".monitor");
  ASSERT_FALSE(other_monitor.empty());
  EXPECT_TRUE(
      quorval::testing::eventually([&] { return column("source-outputs", 1) == std::vector<std::string>{other_monitor}; }, kPulseDeadline, 10ms));
  auto samples = collect_sound(*sink, 8000, sink->count());
  ASSERT_TRUE(samples.has_value()) << "nothing heard after the move";
  EXPECT_GT(tone_power(*samples, kLowHz), 100 * tone_power(*samples, kHighHz));
  ASSERT_TRUE(stop_system_audio(state).has_value());
}

}  // namespace
}  // namespace quorval::audio
