#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "audio/fake_backend.h"
#include "audio/pulse_backend.h"
#include "audio/recording_sink.h"
#include "core/logging_capture.h"
#include "core/process.h"

namespace quorval::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::decode_chunk;
using testing::RecordingSink;

constexpr auto kDeadline = 10s;
constexpr const char* kSink = "quorval_test_out";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(PulseBackend, RefusesAProcessTarget) {
  auto opened = make_pulse_loopback_backend()->open(4321u);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(),
            "loopback client for pid 4321: capture of one process tree is not available on Linux");
}

TEST(PulseBackend, UnreachableServerFailsTheFirstStep) {
  auto opened =
      make_pulse_loopback_backend(
          {.server = "unix:/nonexistent/quorval/native", .source = std::nullopt, .step_timeout = 5000ms})
          ->open(std::nullopt);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().starts_with("device enumerator: ")) << opened.error();
}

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
    const bool up = eventually([&] { return server_done_ || pactl({"info"}); });
    if (!up || server_done_) {
      shut_down();
      GTEST_SKIP() << "no PulseAudio server could be started here: " << server_log_;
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

  bool pactl(std::vector<std::string> args) {
    core::ProcessOptions options;
    options.program = "pactl";
    options.args = {"--server=" + server_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env_;
    options.stderr_mode = core::OutputMode::discard;
    options.timeout = 5s;
    auto result = core::run_process(options);
    return result && result->exit_code == 0;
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
  ASSERT_TRUE(sink->wait_for_count(1, kDeadline)) << "no chunk from the monitor of the default output";

  std::thread tone = play_tone(0.5f, 3.0);
  bool heard = false;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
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
  EXPECT_TRUE(eventually([&] { return watched.expired(); }));
  stop_server_ = true;
  tone.join();
}

TEST_F(PulseServer, ServerGoingAwayEndsTheCaptureAsAnError) {
  core::LogCapture log("quorval_desktop_lib::audio");
  AudioState state(backend());
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(start_system_audio(state, {.target_pid = std::nullopt, .on_chunk = sink}).has_value());
  ASSERT_TRUE(sink->wait_for_count(1, kDeadline));
  shut_down();
  EXPECT_TRUE(eventually([&] { return !system_audio_running(state).value(); }));
  EXPECT_TRUE(log.contains("reading a packet failed"));
  EXPECT_TRUE(stop_system_audio(state).has_value());
}

}  // namespace
}  // namespace quorval::audio
