#pragma once

// Keep-awake: while device tasks run and the user wants it, the computer must not go to sleep. The
// hold is taken and released on a thread of its own ("quorval-keep-awake"; Linux shows its first 15
// bytes), which lives exactly as long as keep-awake is on. The hold itself is the platform's
// (SleepInhibitor): logind's inhibitor lock on Linux, SetThreadExecutionState on Windows.
//
// KeepAwakeSlot is owned by the host for the life of the process; its mutex serialises
// set_keep_awake, so at most one keep-awake thread exists. On returns after the thread answered
// whether it holds the system; off returns after the thread released the hold and ended.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorval::worker {

inline constexpr char kKeepAwakeLogTarget[] = "quorval_desktop_lib::worker::keep_awake";
inline constexpr char kKeepAwakeThreadName[] = "quorval-keep-awake";

// The platform's hold against sleep. Both calls are made on the keep-awake thread.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // True when the system is now held awake.
  virtual bool hold() = 0;
  // Ends a successful hold.
  virtual void release() = 0;
  // What a failed hold is logged as.
  virtual std::string failure_text() const = 0;
};

// Linux: a logind "sleep" inhibitor lock, taken over D-Bus on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set). The lock is the descriptor logind hands back: closing it releases the lock, and so does
// the kernel when the process dies, however it dies. Connecting and the call together have `deadline`.
inline constexpr std::chrono::milliseconds kLogindDeadline{5000};
std::shared_ptr<SleepInhibitor> make_logind_inhibitor(std::chrono::milliseconds deadline = kLogindDeadline);

// Windows (keep_awake_win32.cpp): SetThreadExecutionState with ES_CONTINUOUS | ES_SYSTEM_REQUIRED
// (0x80000001) on the keep-awake thread, so the system does not sleep while that thread's state
// stands (the display may still turn off), and ES_CONTINUOUS alone (0x80000000) to clear it. The
// system drops the state with the thread, however the program ends. `set_state` is the system call
// unless a test gives its own; "SetThreadExecutionState failed" when it answers 0.
using ExecutionStateCall = unsigned long (*)(unsigned long state);
std::shared_ptr<SleepInhibitor> make_execution_state_inhibitor(ExecutionStateCall set_state = nullptr);

class KeepAwakeSlot {
 public:
  explicit KeepAwakeSlot(std::shared_ptr<SleepInhibitor> inhibitor) : inhibitor_(std::move(inhibitor)) {}
  KeepAwakeSlot(const KeepAwakeSlot&) = delete;
  KeepAwakeSlot& operator=(const KeepAwakeSlot&) = delete;
  ~KeepAwakeSlot() { set_keep_awake(false); }

  // Failures are logged ("keep-awake unavailable: ..."); the next on tries again.
  void set_keep_awake(bool on);
  bool is_on();

 private:
  struct Handle {
    std::promise<void> stop;  // fulfilled (or dropped) to end the hold
    std::thread thread;
  };
  static void stop_and_join(Handle& handle);

  std::shared_ptr<SleepInhibitor> inhibitor_;  // fixed after construction
  std::mutex mutex_;
  std::optional<Handle> handle_;  // guarded by mutex_
};

}  // namespace quorval::worker
