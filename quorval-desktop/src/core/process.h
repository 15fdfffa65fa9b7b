#pragma once

// Child processes. A child gets exactly the standard streams asked for and no other descriptor of
// ours, runs in a process group of its own, and is killed (with its whole group) and reaped on every
// path out of run_process: normal exit, time-out, stop request, or a failure of ours. SIGPIPE is
// ignored in this process so that a child closing its input never kills us; the child starts with
// the default signal dispositions.
//
// run_process blocks the calling thread: run it on the blocking pool.
//
// This is the POSIX backend (process.cpp); the Windows one (process_win32.cpp) keeps the same
// contract with a job object in place of the process group and no SIGTERM step (`stop_grace`,
// `term_signal` and SIGPIPE have no Windows meaning there).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorval::core {

enum class InputMode { null, inherit, data };  // data: ProcessOptions::input is written, then closed
enum class OutputMode { discard, inherit, capture };
enum class ProcessEnd { exited, timed_out, stopped };

struct ProcessOptions {
  std::filesystem::path program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // without the program itself
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's environment
  InputMode input_mode = InputMode::null;
  std::string input;
  OutputMode stdout_mode = OutputMode::capture;
  std::size_t stdout_limit = 1 << 20;  // bytes kept; more sets stdout_overflow and stops reading
  OutputMode stderr_mode = OutputMode::discard;
  std::size_t stderr_limit = 64 << 10;
  std::chrono::milliseconds timeout{30'000};
  std::function<bool()> should_stop;  // checked every poll_interval; true kills the child
  // A stop or a time-out sends the group SIGTERM, then SIGKILL after this long (0: SIGKILL at once).
  std::chrono::milliseconds stop_grace{300};
  std::chrono::milliseconds poll_interval{20};
  // After the child has ended, how long its pipes may still be read for the rest of its output: a
  // descendant that left the group and holds a pipe open must not hang us.
  std::chrono::milliseconds drain_timeout{250};
  bool kill_group_on_exit = true;  // after a normal exit, descendants still in the group are killed
};

struct ProcessResult {
  pid_t pid = -1;
  ProcessEnd end = ProcessEnd::exited;
  std::optional<int> exit_code;    // set when the child exited by itself
  std::optional<int> term_signal;  // set when a signal ended it (also our own kill)
  std::string out;
  bool out_overflow = false;
  std::string err;
  bool err_overflow = false;
};

struct ProcessError {
  enum class Kind { start_failed, io_failed, wait_failed };
  Kind kind;
  int error_number;  // errno
  std::string message;
};

std::expected<ProcessResult, ProcessError> run_process(const ProcessOptions& options);

// Starts a program that is not waited for: standard streams on /dev/null, a process group of its own,
// started through a short-lived shell so that it is reparented away from us and never becomes our
// zombie. Fails when the program cannot be found or the launcher cannot run; a failure of the program
// itself after it started is not seen.
std::expected<void, ProcessError> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

// Ignores SIGPIPE for the whole process; run_process and spawn_detached call it themselves.
void ignore_sigpipe();

}  // namespace quorval::core
