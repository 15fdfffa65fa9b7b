#pragma once

// The emergency stop: one switch that every stop source goes through and every admission obeys.
//
// What happens on a stop, in this order (StopSwitch::halt):
// 1. The operator's native input stops, at once: whatever else is slow or missing (the settings
//    file, the browser relay, the worker itself) cannot hold a keystroke back.
// 2. The epoch moves on. Every admission (a claim, a browser attach, a relay, an operator act, a
//    helper request) stamps the epoch it started under and re-checks it at each of its commit points
//    (before registering, before reporting success, before each batch of input): work admitted
//    before a stop can never be registered or reported done after it, even when a resume came
//    in between.
// 3. The work registered with the switch (the device worker) halts without waiting: paused in
//    memory, every running task and relay session told to stop, consent questions denied.
// Then, and only then, what may wait (StoppableWork::wind_down): the pause is saved (its result is
// the stop's result, "Stopped, but this computer could not save that: …" when it failed; the pause
// holds in memory until it is saved), the browser session is waited for, the service and the
// interface are told.
//
// Ownership: built once by the composition root, which gives it the operator's input stop; the
// worker registers itself when it is built. Usable from any thread.
// - Fixed after construction: the input stop.
// - The epoch: an atomic, outside every lock, so a commit point reads it without waiting.
// - `mutex_` guards the registered work and the commit-point observer; never held while calling out.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quorval::worker {

// Who asked for the stop, with its word.
enum class StopSource : std::uint8_t { desktop = 0, tray = 1, chrome = 2, server = 3 };

// "desktop", "tray", "chrome", "server".
std::string_view stop_source_word(StopSource source) noexcept;
std::optional<StopSource> stop_source_from_word(std::string_view word) noexcept;

// The start of the stop's answer when the pause could not be saved; the save's reason follows.
inline constexpr std::string_view kStoppedNotSaved = "Stopped, but this computer could not save that: ";

using StopEpoch = std::uint64_t;

// Where an admission looks at the epoch again before it commits.
enum class CommitPoint : std::uint8_t { admission, connect, registration, report };

// The work a stop halts: the device worker.
class StoppableWork {
 public:
  virtual ~StoppableWork() = default;
  // At once, never waiting: no new work from now on, running work told to stop.
  virtual void halt_work(StopSource source) = 0;
  // What may wait: the saved pause, the browser session's end, telling the service and the
  // interface. The save's sentence when the pause could not be saved.
  virtual boost::asio::awaitable<std::expected<void, std::string>> wind_down(StopSource source) = 0;
  // The same on a task of the work's own, for the sources that cannot wait; the work tells the user
  // itself when the pause could not be saved.
  virtual void spawn_wind_down(StopSource source) = 0;
};

class StopSwitch {
 public:
  static constexpr std::string_view type_name = "quorval_desktop_lib::worker::StopSwitch";

  // `input_stop` stops the operator's native input; it must return at once. Empty: no operator.
  explicit StopSwitch(std::function<void()> input_stop = {});

  // The epoch an admission stamps when it starts.
  StopEpoch epoch() const noexcept { return epoch_.load(); }
  // True while no stop landed since `stamped`. Cheap and lock-free: callers read it under their own
  // lock, in the same holding as the commit it guards.
  bool holds(StopEpoch stamped) const noexcept { return epoch_.load() == stamped; }
  // Called by an admission just before it looks at the epoch at `point`, without any lock held.
  // Does nothing unless a test observes the commit points (to land a stop exactly there).
  void reach(CommitPoint point) const;

  // The whole stop: halt, then the work's wind-down, awaited. Its save result.
  boost::asio::awaitable<std::expected<void, std::string>> stop(StopSource source);
  // For sources that cannot wait (a tray click, the extension's hook): halt now, wind down on the
  // work's own task.
  void stop_now(StopSource source);
  // Steps 1 to 3 above; never waits.
  void halt(StopSource source);
  // The work's wind-down after a halt, on the caller's task; its save result (success without work).
  boost::asio::awaitable<std::expected<void, std::string>> finish(StopSource source);
  // The source of the last stop, none before the first.
  std::optional<StopSource> last_source() const;

  // The worker, held weakly: a stop after it went away still stops the input and moves the epoch.
  void register_work(std::weak_ptr<StoppableWork> work);
  // Tests only: called at every commit point an admission reaches.
  void observe_commit_points(std::function<void(CommitPoint)> observer);

 private:
  std::shared_ptr<StoppableWork> work() const;

  const std::function<void()> input_stop_;
  std::atomic<StopEpoch> epoch_{0};
  std::atomic<int> last_source_{-1};
  mutable std::mutex mutex_;
  std::weak_ptr<StoppableWork> work_;          // guarded by mutex_
  std::function<void(CommitPoint)> observer_;  // guarded by mutex_
  std::atomic<bool> observed_{false};          // an observer is set: skip the lock otherwise
};

}  // namespace quorval::worker
