#pragma once

// A scriptable loopback backend for tests: opens succeed, fail or hang as scripted, packets and read
// failures are queued by the test, and waits for the buffer event can be held open, so a test can
// put the capture thread at an exact point of its cycle.
//
// Threads: every member may be called from any thread. All script and counters live in one shared
// block guarded by its mutex; streams keep that block alive, so they may outlive the backend.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/loopback_backend.h"

namespace quorval::audio {

class FakeLoopbackBackend final : public LoopbackBackend {
 public:
  struct Counts {
    std::size_t open_calls = 0;  // open() entered
    std::size_t opens = 0;       // streams handed out
    std::size_t closes = 0;      // streams destroyed
    std::size_t reads = 0;       // read_packet() calls
    std::size_t waits = 0;       // wait_for_buffer_event() calls entered
    std::size_t in_wait = 0;     // threads inside a wait right now
  };

  FakeLoopbackBackend();

  // The next open fails with this sentence (one script per open, in order).
  void script_open_failure(std::string sentence);
  // The next open throws (stands for a thread that dies before its ready report).
  void script_open_throw(std::string what);
  // While held, open() blocks (after counting its call) until released.
  void hold_opens(bool hold);

  // One packet per read, in order; with none queued a read gives the steady packet, if set.
  void push_packet(std::vector<std::uint8_t> bytes);
  void push_read_error(std::string e);
  void set_steady_packet(std::vector<std::uint8_t> bytes);

  // While held, a wait ignores its bound and blocks until released.
  void hold_waits(bool hold);
  // Ends the current waits early (as the buffer event does).
  void fire_event();

  Counts counts() const;
  std::vector<std::optional<std::uint32_t>> targets() const;   // of every open call
  std::vector<std::chrono::milliseconds> wait_bounds() const;  // of every wait
  // Blocks until `pred` holds or `deadline` passed; returns whether it holds.
  bool wait_for(const std::function<bool(const Counts&)>& pred, std::chrono::milliseconds deadline) const;

  std::expected<std::unique_ptr<LoopbackStream>, std::string> open(
      std::optional<std::uint32_t> target_pid) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Interleaved 48 kHz stereo float frames as the bytes a packet carries.
std::vector<std::uint8_t> stereo_frames_bytes(const std::vector<float>& interleaved);

}  // namespace quorval::audio
