#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "audio/fake_backend.h"
#include "audio/recording_sink.h"
#include "core/logging_capture.h"
#include "support/eventually.h"

namespace quorval::audio {
namespace {

using namespace std::chrono_literals;
using testing::decode_chunk;
using testing::RecordingSink;
using Counts = FakeLoopbackBackend::Counts;

constexpr auto kDeadline = 5s;

std::vector<std::uint8_t> frames(std::size_t n, float left, float right) {
  std::vector<float> v;
  for (std::size_t i = 0; i < n; ++i) {
    v.push_back(left);
    v.push_back(right);
  }
  return stereo_frames_bytes(v);
}

// Every test ends with its capture threads gone, so none outlives the fake it reads.
class AudioCapture : public ::testing::Test {
 protected:
  void SetUp() override { make_state(CaptureOptions{.ready_timeout = 10s, .event_wait = 20ms}); }
  void TearDown() override {
    fake->hold_waits(false);
    fake->hold_opens(false);
    state.reset();
    EXPECT_TRUE(fake->wait_for([](const Counts& c) { return c.closes == c.opens; }, kDeadline));
  }
  void make_state(CaptureOptions options) {
    state.reset();
    state = std::make_unique<AudioState>(fake, options);
  }
  std::expected<void, std::string> start(std::shared_ptr<ChunkSink> sink,
                                         std::optional<std::uint32_t> pid = std::nullopt) {
    return start_system_audio(*state, {.target_pid = pid, .on_chunk = std::move(sink)});
  }
  bool running() { return system_audio_running(*state).value(); }

  std::shared_ptr<FakeLoopbackBackend> fake = std::make_shared<FakeLoopbackBackend>();
  std::unique_ptr<AudioState> state;
};

TEST_F(AudioCapture, StopWithoutCaptureSucceedsAndChangesNothing) {
  EXPECT_TRUE(stop_system_audio(*state).has_value());
  EXPECT_TRUE(stop_system_audio(*state).has_value());
  EXPECT_FALSE(running());
  EXPECT_EQ(fake->counts().open_calls, 0u);
}

TEST_F(AudioCapture, TargetZeroOrNoneCapturesTheDefaultOutputAndOtherPidsTheirProcess) {
  const std::optional<std::uint32_t> given[] = {std::nullopt, 0u, 4321u};
  for (auto pid : given) {
    ASSERT_TRUE(start(std::make_shared<RecordingSink>(), pid).has_value());
  }
  ASSERT_TRUE(stop_system_audio(*state).has_value());
  EXPECT_EQ(fake->targets(), (std::vector<std::optional<std::uint32_t>>{std::nullopt, std::nullopt, 4321u}));
}

TEST_F(AudioCapture, EachCycleSendsItsPacketConvertedAndCarriesWhatIsLeftOver) {
  // Cycle 1: three frames and the left half of a fourth. Cycle 2: its right half and two frames more.
  // Cycle 3: two frames, short of a sample by themselves. Cycle 4: 10 ms. Nothing is dropped at the
  // seams: 488 frames are 162 samples and two thirds, whatever the packets.
  auto first = frames(3, 0.25f, 0.25f);
  const auto fourth = frames(1, 0.75f, 0.75f);
  first.insert(first.end(), fourth.begin(), fourth.begin() + 4);
  auto second = std::vector<std::uint8_t>(fourth.begin() + 4, fourth.end());
  const auto tail = frames(2, 0.1f, 0.1f);
  second.insert(second.end(), tail.begin(), tail.end());
  fake->push_packet(first);
  fake->push_packet(second);
  fake->push_packet(frames(2, 0.5f, 0.5f));
  fake->push_packet(frames(480, 0.5f, -0.25f));

  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(start(sink).has_value());
  ASSERT_TRUE(fake->wait_for([](const Counts& c) { return c.reads >= 6; }, kDeadline));
  ASSERT_TRUE(stop_system_audio(*state).has_value());

  std::vector<std::int16_t> samples;
  for (const auto& text : sink->chunks()) {
    auto chunk = decode_chunk(text);
    ASSERT_TRUE(chunk.has_value());
    ASSERT_FALSE(chunk->samples.empty()) << "a chunk without samples was sent";
    samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
  }
  EXPECT_NEAR(static_cast<double>(samples.size()), 162.0, 1.0);
  // The last 10 ms settle at their channel mean, (0.5 - 0.25) / 2.
  EXPECT_NEAR(samples.back(), 4095, 2);
}

TEST_F(AudioCapture, StopIsSeenRightAfterTheWaitInProgress) {
  make_state(CaptureOptions{});  // the real 200 ms bound
  fake->set_steady_packet(frames(480, 0.5f, 0.5f));
  fake->hold_waits(true);
  auto sink = std::make_shared<RecordingSink>();
  std::weak_ptr<RecordingSink> watched = sink;
  ASSERT_TRUE(start(std::move(sink)).has_value());
  ASSERT_TRUE(fake->wait_for([](const Counts& c) { return c.in_wait == 1; }, kDeadline));
  const Counts at_stop = fake->counts();

  ASSERT_TRUE(stop_system_audio(*state).has_value());  // answers without waiting for the thread
  EXPECT_FALSE(running());
  fake->hold_waits(false);
  ASSERT_TRUE(fake->wait_for([](const Counts& c) { return c.closes == 1; }, kDeadline));

  const Counts after = fake->counts();
  EXPECT_EQ(after.reads, at_stop.reads);  // no cycle ran after the stop
  EXPECT_EQ(after.waits, at_stop.waits);
  for (auto bound : fake->wait_bounds()) EXPECT_EQ(bound, 200ms);
  ASSERT_TRUE(quorval::testing::eventually([&] { return watched.expired(); }, kDeadline, 5ms));
  EXPECT_EQ(watched.lock(), nullptr);  // the thread let go of the page's channel
}

TEST_F(AudioCapture, SecondStartStopsTheFirstAndDeliversOnlyToTheNewChannel) {
  fake->set_steady_packet(frames(480, 0.5f, 0.5f));
  auto first = std::make_shared<RecordingSink>();
  std::weak_ptr<RecordingSink> first_watch = first;
  ASSERT_TRUE(start(first).has_value());
  ASSERT_TRUE(first->wait_for_count(1, kDeadline));

  auto second = std::make_shared<RecordingSink>();
  ASSERT_TRUE(start(second).has_value());
  EXPECT_EQ(fake->counts().opens, 2u);  // answered only once the new stream was open
  ASSERT_TRUE(fake->wait_for([](const Counts& c) { return c.closes == 1; }, kDeadline));
  const std::size_t first_total = first->count();
  ASSERT_TRUE(second->wait_for_count(3, kDeadline));
  EXPECT_EQ(first->count(), first_total);
  EXPECT_TRUE(running());
  first.reset();
  EXPECT_TRUE(quorval::testing::eventually([&] { return first_watch.expired(); }, kDeadline, 5ms));
}

TEST_F(AudioCapture, FailedOpenAnswersItsSentenceAfterStoppingTheRunningCapture) {
  ASSERT_TRUE(start(std::make_shared<RecordingSink>()).has_value());
  fake->script_open_failure(open_error::initialize_client("the format was refused"));
  EXPECT_EQ(start(std::make_shared<RecordingSink>()),
            std::unexpected(std::string("initialize_client: the format was refused")));
  EXPECT_FALSE(running());
  EXPECT_TRUE(fake->wait_for([](const Counts& c) { return c.closes == 1; }, kDeadline));
  EXPECT_TRUE(stop_system_audio(*state).has_value());
  EXPECT_TRUE(start(std::make_shared<RecordingSink>()).has_value());  // the next start is not hindered
}

TEST_F(AudioCapture, ThreadEndingBeforeItsReportIsAnswered) {
  fake->script_open_throw("out of memory");
  EXPECT_EQ(start(std::make_shared<RecordingSink>()),
            std::unexpected(std::string("capture thread exited before becoming ready")));
  EXPECT_FALSE(running());
}

TEST_F(AudioCapture, StartGivesUpOnAStuckOpenAndThatCaptureNeverDelivers) {
  make_state(CaptureOptions{.ready_timeout = 100ms, .event_wait = 20ms});
  fake->set_steady_packet(frames(480, 0.5f, 0.5f));
  fake->hold_opens(true);
  auto sink = std::make_shared<RecordingSink>();
  std::weak_ptr<RecordingSink> watched = sink;
  EXPECT_EQ(start(sink), std::unexpected(std::string("system audio capture did not become ready in time")));
  EXPECT_FALSE(running());

  fake->hold_opens(false);  // the audio system answers late: the stream opens, then closes at once
  ASSERT_TRUE(fake->wait_for([](const Counts& c) { return c.opens == 1 && c.closes == 1; }, kDeadline));
  EXPECT_EQ(fake->counts().reads, 0u);
  EXPECT_EQ(sink->count(), 0u);
  sink.reset();
  ASSERT_TRUE(quorval::testing::eventually([&] { return watched.expired(); }, kDeadline, 5ms));
}

TEST_F(AudioCapture, ReadFailureEndsTheCaptureWithAnErrorAndClearsRunning) {
  core::LogCapture log("quorval_desktop_lib::audio");
  fake->push_packet(frames(3, 0.5f, 0.5f));
  fake->push_read_error("Connection terminated");
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(start(sink).has_value());
  ASSERT_TRUE(fake->wait_for([](const Counts& c) { return c.closes == 1; }, kDeadline));

  // The page hears that the capture ended, as the channel's last message.
  ASSERT_TRUE(sink->wait_for_count(2, kDeadline));
  ASSERT_TRUE(quorval::testing::eventually([&] { return !running(); }, kDeadline, 5ms));
  const auto chunks = sink->chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(decode_chunk(chunks[0]).has_value());
  auto end = core::read_json_text<AudioEnd>(chunks[1]);
  ASSERT_TRUE(end.has_value()) << chunks[1];
  EXPECT_EQ(end->ended, "The computer's sound stopped being recorded: Connection terminated");
  std::size_t errors = 0;
  for (const auto& line : log.lines())
    if (line.level == spdlog::level::err && line.message.find("Connection terminated") != std::string::npos)
      ++errors;
  EXPECT_EQ(errors, 1u);

  EXPECT_TRUE(stop_system_audio(*state).has_value());
  EXPECT_TRUE(log.contains("already ended"));
  EXPECT_TRUE(start(std::make_shared<RecordingSink>()).has_value());
  EXPECT_TRUE(running());
}

TEST_F(AudioCapture, RefusedChunksDoNotEndTheCapture) {
  fake->set_steady_packet(frames(480, 0.5f, 0.5f));
  auto sink = std::make_shared<RecordingSink>(/*refuse=*/true);
  ASSERT_TRUE(start(sink).has_value());
  EXPECT_TRUE(sink->wait_for_count(3, kDeadline));
  EXPECT_TRUE(running());
}

TEST_F(AudioCapture, PoisonedStateFailsEveryCommandWithItsSentence) {
  ASSERT_TRUE(start(std::make_shared<RecordingSink>()).has_value());
  state->capture.lock().value().poison();
  const auto poisoned = std::unexpected(std::string("audio state poisoned"));
  EXPECT_EQ(start(std::make_shared<RecordingSink>()), poisoned);
  EXPECT_EQ(stop_system_audio(*state), poisoned);
  EXPECT_EQ(system_audio_running(*state), poisoned);
  EXPECT_EQ(fake->counts().open_calls, 1u);
}

}  // namespace
}  // namespace quorval::audio
