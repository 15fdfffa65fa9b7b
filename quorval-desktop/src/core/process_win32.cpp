// Child processes on Windows: the same contract as the POSIX backend (process.h). A child runs with
// no window, gets exactly the standard streams asked for and no other handle of ours, and lives in a
// job object of its own that kills every process in it when its last handle closes. The job is what
// a process group is on POSIX: a stop, a time-out, a failure of ours or the end of this program
// (however it ends: the system closes our handles) kills the child and everything it started.
//
// Windows has no polite "terminate" for a windowless child, so a stop ends the job at once
// (`stop_grace` is not used here). The pipes are read and written on threads of their own, as a
// synchronous pipe allows; each of those ends once the job is gone, because then no process holds the
// other ends any more.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "core/windows_process.h"
#include "core/windows_text.h"

namespace quorval::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::unexpected<ProcessError> fail(ProcessError::Kind kind, DWORD code, const std::string& what) {
  return std::unexpected(ProcessError{kind, static_cast<int>(code), what + ": " + windows::error_text(code)});
}

// A pipe whose ends are not inheritable: the child gets its own duplicate of one end only.
bool make_pipe(Handle& read_end, Handle& write_end) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return false;
  read_end = Handle(r);
  write_end = Handle(w);
  return true;
}

Handle null_device(bool for_writing) {
  return Handle(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
}

// The job that holds one child and everything it starts; closing its last handle kills them all.
Handle make_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

// Our environment with `overrides` on top (names compared as Windows does, ignoring case), sorted as
// the system keeps its own block.
std::optional<std::wstring> environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  if (overrides.empty()) return std::wstring();
  auto upper = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
  };
  std::vector<std::pair<std::wstring, std::wstring>> entries;  // (upper-case name, "name=value")
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [k, v] : overrides) {
    auto name = windows::to_wide(k);
    auto value = windows::to_wide(v);
    if (!name || !value || name->empty() || name->find(L'=') != std::wstring::npos) return std::nullopt;
    added.emplace_back(upper(*name), *name + L"=" + *value);
  }
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      std::wstring entry(e);
      // Entries such as "=C:=C:\\dir" name a drive's folder: kept as they are.
      const auto eq = entry.find(L'=', 1);
      std::wstring name = upper(entry.substr(0, eq));
      const bool replaced = std::any_of(added.begin(), added.end(), [&](const auto& a) { return a.first == name; });
      if (!replaced) entries.emplace_back(std::move(name), std::move(entry));
    }
    ::FreeEnvironmentStringsW(block);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::wstring out;
  for (const auto& [name, entry] : entries) {
    out += entry;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// A bare name is looked for in the absolute folders of PATH only: never in the working folder.
std::optional<std::filesystem::path> resolve_program(const std::filesystem::path& program) {
  if (program.has_parent_path()) return program;
  std::wstring name = program.wstring();
  if (!program.has_extension()) name += L".exe";
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring path(n, L'\0');
  n = ::GetEnvironmentVariableW(L"PATH", path.data(), n);
  path.resize(n);
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto semi = path.find(L';', start);
    std::filesystem::path folder(path.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start));
    if (folder.is_absolute()) {
      std::error_code ec;
      auto candidate = folder / name;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    if (semi == std::wstring::npos) break;
    start = semi + 1;
  }
  return std::nullopt;
}

// One pipe thread: it ends once its pipe has ended. The thread's handle is kept so that a read still
// blocked after the drain deadline can be cut short (CancelSynchronousIo).
class PipeThread {
 public:
  template <typename F>
  void start(F body) {
    thread_ = std::thread([this, body = std::move(body)]() mutable {
      HANDLE self = nullptr;
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
      {
        std::lock_guard lock(mutex_);
        self_ = Handle(self);
      }
      body();
      done_.store(true);
    });
  }
  bool running() const { return thread_.joinable() && !done_.load(); }
  void cancel() {
    std::lock_guard lock(mutex_);
    if (self_) ::CancelSynchronousIo(self_.get());
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~PipeThread() { join(); }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  Handle self_;  // guarded by mutex_
};

void read_all(HANDLE pipe, std::string& sink, bool& overflow, std::size_t limit, DWORD& error) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      // The other end closed: the ordinary end of the output.
      if (e != ERROR_BROKEN_PIPE && e != ERROR_OPERATION_ABORTED) error = e;
      return;
    }
    if (n == 0) continue;
    const std::size_t room = limit - std::min(limit, sink.size());
    sink.append(buf, std::min<std::size_t>(room, n));
    if (n > room) {
      overflow = true;  // no more is read: the rest stays in the pipe until the child ends
      return;
    }
  }
}

}  // namespace

void ignore_sigpipe() {}  // a closed pipe is an error value on Windows, never a signal

std::expected<ProcessResult, ProcessError> run_process(const ProcessOptions& o) {
  auto program = resolve_program(o.program);
  if (!program)
    return fail(ProcessError::Kind::start_failed, ERROR_FILE_NOT_FOUND, "cannot start " + o.program.string());
  auto environment = environment_block(o.env);
  if (!environment) return fail(ProcessError::Kind::start_failed, ERROR_INVALID_PARAMETER, "invalid environment");

  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  if (o.input_mode == InputMode::data && !make_pipe(in_read, in_write))
    return fail(ProcessError::Kind::start_failed, ::GetLastError(), "cannot create the input pipe");
  if (o.stdout_mode == OutputMode::capture && !make_pipe(out_read, out_write))
    return fail(ProcessError::Kind::start_failed, ::GetLastError(), "cannot create the output pipe");
  if (o.stderr_mode == OutputMode::capture && !make_pipe(err_read, err_write))
    return fail(ProcessError::Kind::start_failed, ::GetLastError(), "cannot create the error pipe");
  Handle in_null, out_null, err_null;
  if (o.input_mode == InputMode::null) in_null = null_device(false);
  if (o.stdout_mode == OutputMode::discard) out_null = null_device(true);
  if (o.stderr_mode == OutputMode::discard) err_null = null_device(true);

  Handle job = make_job();
  if (!job) return fail(ProcessError::Kind::start_failed, ::GetLastError(), "cannot create the job object");

  windows::StartRequest request;
  request.program = *program;
  request.args = o.args;
  // Each stream: our pipe's end, the null device, or (inherit) our own.
  auto pick = [](const Handle& pipe, const Handle& null, DWORD ours) -> HANDLE {
    if (pipe) return pipe.get();
    if (null) return null.get();
    return ::GetStdHandle(ours);
  };
  request.std_in = pick(in_read, in_null, STD_INPUT_HANDLE);
  request.std_out = pick(out_write, out_null, STD_OUTPUT_HANDLE);
  request.std_err = pick(err_write, err_null, STD_ERROR_HANDLE);
  request.creation_flags = CREATE_NO_WINDOW;
  request.job = job.get();
  request.environment = std::move(*environment);
  request.working_dir = o.working_dir;
  auto started = windows::start_process(request);
  // The child holds its own copies now; ours would keep its pipes from ever ending.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  if (!started)
    return std::unexpected(ProcessError{ProcessError::Kind::start_failed, static_cast<int>(started.error().code),
                                        "cannot start " + o.program.string() + ": " + started.error().message});
  Handle process(started->process);

  ProcessResult result;
  result.pid = static_cast<pid_t>(started->pid);
  DWORD out_error = 0, err_error = 0;
  PipeThread writer, out_reader, err_reader;
  // Every way out below ends the job first, so each pipe thread finds its pipe ended and can be joined.
  struct EndJob {
    Handle& job;
    PipeThread* threads[3];
    ~EndJob() {
      if (job) ::TerminateJobObject(job.get(), 1);
      for (auto* t : threads) t->join();
      job.reset();
    }
  } end_job{job, {&writer, &out_reader, &err_reader}};

  if (in_write) {
    if (o.input.empty()) {
      in_write.reset();
    } else {
      writer.start([&] {
        std::size_t written = 0;
        while (written < o.input.size()) {
          DWORD n = 0;
          const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(o.input.size() - written, 1 << 20));
          // The child closing its input early is its business: what it did not read is dropped.
          if (!::WriteFile(in_write.get(), o.input.data() + written, chunk, &n, nullptr)) break;
          written += n;
        }
        in_write.reset();
      });
    }
  }
  if (out_read)
    out_reader.start([&] {
      read_all(out_read.get(), result.out, result.out_overflow, o.stdout_limit, out_error);
      out_read.reset();
    });
  if (err_read)
    err_reader.start([&] {
      read_all(err_read.get(), result.err, result.err_overflow, o.stderr_limit, err_error);
      err_read.reset();
    });

  const auto start = SteadyClock::now();
  std::optional<DWORD> exit_code;
  for (;;) {
    if (o.should_stop && o.should_stop()) {
      result.end = ProcessEnd::stopped;
      break;
    }
    if (SteadyClock::now() - start >= o.timeout) {
      result.end = ProcessEnd::timed_out;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(start + o.timeout - SteadyClock::now());
    const auto wait = std::max(std::chrono::milliseconds(0), std::min(o.poll_interval, left));
    const DWORD w = ::WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count()));
    if (w == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (::GetExitCodeProcess(process.get(), &code)) exit_code = code;
      break;
    }
    if (w != WAIT_TIMEOUT) return fail(ProcessError::Kind::wait_failed, ::GetLastError(), "cannot wait for " + o.program.string());
  }

  if (!exit_code) {
    // Stopped or timed out: the child and everything it started end now, and are waited for.
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), 5000);
  } else if (o.kill_group_on_exit) {
    ::TerminateJobObject(job.get(), 1);
  } else {
    // What the child left running may go on: the job no longer kills on close.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    job.reset();
  }
  // The rest of the output, for a bounded while: a process that escaped us must not hang the call.
  const auto drain_until = SteadyClock::now() + o.drain_timeout;
  while ((out_reader.running() || err_reader.running()) && SteadyClock::now() < drain_until) ::Sleep(2);
  if (out_reader.running()) out_reader.cancel();
  if (err_reader.running()) err_reader.cancel();
  if (writer.running()) writer.cancel();
  out_reader.join();
  err_reader.join();
  writer.join();
  if (exit_code) result.exit_code = static_cast<int>(*exit_code);
  if (out_error) return fail(ProcessError::Kind::io_failed, out_error, "cannot read the output of " + o.program.string());
  if (err_error) return fail(ProcessError::Kind::io_failed, err_error, "cannot read the errors of " + o.program.string());
  return result;
}

// The browser outlives us: no job, standard output and error on NUL, our standard input, no creation
// flags; success once it runs.
std::expected<void, ProcessError> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  auto resolved = resolve_program(program);
  if (!resolved)
    return fail(ProcessError::Kind::start_failed, ERROR_FILE_NOT_FOUND, "cannot start " + program.string());
  Handle out_null = null_device(true), err_null = null_device(true);
  windows::StartRequest request;
  request.program = *resolved;
  request.args = args;
  request.std_in = ::GetStdHandle(STD_INPUT_HANDLE);
  request.std_out = out_null.get();
  request.std_err = err_null.get();
  auto started = windows::start_process(request);
  if (!started)
    return std::unexpected(ProcessError{ProcessError::Kind::start_failed, static_cast<int>(started.error().code),
                                        "cannot start " + program.string() + ": " + started.error().message});
  ::CloseHandle(started->process);
  return {};
}

}  // namespace quorval::core
