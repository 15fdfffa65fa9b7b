#pragma once

// The desktop operator's state object, registered once at start-up and shared by every operator
// command, the worker's screen read and the native helper transport.
//
// Who touches what:
// - `job()`: the job record, guarded by its poison lock. Held only for checks and updates in memory,
//   never while a helper request runs. A holder that fails leaves it broken, and every job command then
//   answers "operator state poisoned".
// - `input()`: the input-pause flag and the stop epoch, atomics outside the lock. The stops write them
//   before taking the lock, so an input request in flight sees a stop even while the lock is busy or
//   broken.
// - `native_operation_guard()`: lets one native operation (one or more helper requests, their checks
//   and the state update) run at a time. Taken without waiting and always before the job lock.
// - `computer_sessions()`: the registry of computer-use sessions, with its own lock.
//
// Fixed after construction: the clock. Everything else is guarded as said above.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/sync.h"
#include "operator/job.h"

namespace quorval::operator_ {

inline constexpr std::string_view kOperatorStatePoisoned = "operator state poisoned";
inline constexpr std::string_view kNativeOperationBusy =
    "A native operation is already running. Wait for it to finish.";

// The process-wide stop controls that the helper transport watches while an input request runs: an act
// request is refused while `paused()` is true, and one in flight is stopped when the flag turns true or
// the epoch moves past the value read when it started.
class NativeInputControls {
 public:
  bool paused() const noexcept { return paused_.load(); }
  std::uint64_t epoch() const noexcept { return epoch_.load(); }

  // The flag and epoch steps of the stop prelude, flag first.
  void stop() noexcept {
    paused_.store(true);
    epoch_.fetch_add(1);
  }
  // After a successful begin or resume, once the job lock is released.
  void clear_pause() noexcept { paused_.store(false); }

 private:
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> epoch_{0};
};

// The one-at-a-time gate of native operations. Unlike a mutex the guard may be released on another
// thread than the one that took it (an operation may move between the runtime and the blocking pool).
class NativeOperationGate {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();
    // The holder gave up half-way: no later operation may trust what it left behind.
    void poison() noexcept;

   private:
    friend class NativeOperationGate;
    explicit Guard(NativeOperationGate* gate);
    NativeOperationGate* gate_;
    int exceptions_;
  };

  // The guard, or kNativeOperationBusy when another holder has it or a former holder failed.
  std::expected<Guard, std::string> try_acquire();
  bool is_poisoned() const noexcept { return failed_.load(); }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> failed_{false};
};

// A computer-use session: only its stop counter is the program's business.
struct ComputerSession {
  std::atomic<std::uint64_t> stop_counter{0};  // only ever advanced
};

// The computer-use sessions by label ("plavex-" and the session id). The program itself registers no
// session; `add` is there for a session host. A broken lock is not reported: each operation then
// skips its work.
class ComputerSessions {
 public:
  static std::string label(std::string_view session_id);

  std::shared_ptr<ComputerSession> add(std::string_view session_id);
  std::shared_ptr<ComputerSession> find(std::string_view session_id);
  // Advances the counter of the session, if registered.
  void signal(std::string_view session_id);
  // Advances every registered session's counter.
  void signal_all();
  // Drops the session's entry, if registered.
  void remove(std::string_view session_id);
  std::size_t size();

  // For tests of the broken-lock rule.
  core::PoisonLock<std::map<std::string, std::shared_ptr<ComputerSession>>>& registry() { return sessions_; }

 private:
  core::PoisonLock<std::map<std::string, std::shared_ptr<ComputerSession>>> sessions_{
      "computer sessions poisoned"};
};

class OperatorState {
 public:
  static constexpr std::string_view type_name = "quorval_desktop_lib::operator::commands::OperatorState";

  OperatorState();  // real time
  explicit OperatorState(std::shared_ptr<const core::Clock> clock);
  OperatorState(const OperatorState&) = delete;
  OperatorState& operator=(const OperatorState&) = delete;

  core::PoisonLock<OperatorJob>& job() { return job_; }
  NativeInputControls& input() { return input_; }
  const NativeInputControls& input() const { return input_; }
  ComputerSessions& computer_sessions() { return sessions_; }
  std::expected<NativeOperationGate::Guard, std::string> native_operation_guard() {
    return gate_.try_acquire();
  }
  NativeOperationGate& native_operation_gate() { return gate_; }
  const core::Clock& clock() const { return *clock_; }

  // Now in milliseconds since the Unix epoch; 0 when the clock stands before it.
  std::uint64_t now_ms() const;

 private:
  const std::shared_ptr<const core::Clock> clock_;
  core::PoisonLock<OperatorJob> job_{std::string(kOperatorStatePoisoned)};
  NativeInputControls input_;
  NativeOperationGate gate_;
  ComputerSessions sessions_;
};

}  // namespace quorval::operator_
