#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace quorval::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errno_message(int e) {
  return std::system_category().message(e);
}

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Kills the child's group and reaps the child on every path out, unless it was already reaped.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (reaped_) return;
    kill_group();
    reap();
  }
  void kill_group() const {
    // The child is not reaped yet, so its pid (the group id) cannot have been reused.
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  // SIGTERM first, so the child can end what it is doing cleanly (the native helper releases every
  // key it holds); SIGKILL once `grace` has passed without it ending.
  void stop_group(std::chrono::milliseconds grace) const {
    if (reaped_) return;
    if (grace.count() > 0 && ::kill(-pid_, SIGTERM) == 0) {
      const auto until = std::chrono::steady_clock::now() + grace;
      while (std::chrono::steady_clock::now() < until) {
        auto e = ended();
        if (!e || *e) break;
        ::usleep(2000);
      }
    }
    kill_group();
  }
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }
  // Whether the child has ended, without reaping it (so its group id stays reserved).
  std::expected<bool, int> ended() const {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        return info.si_pid == pid_;
      }
      if (errno != EINTR) return std::unexpected(errno);
    }
  }
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct Output {
  OwnedFd fd;
  std::string* sink = nullptr;
  bool* overflow = nullptr;
  std::size_t limit = 0;
};

// Reads what is there; closes the pipe at end of file, on error, or once the limit is passed.
void read_available(Output& o) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(o.fd.get(), buf, sizeof buf);
    if (n > 0) {
      std::size_t room = o.limit - std::min(o.limit, o.sink->size());
      o.sink->append(buf, std::min(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) > room) {
        *o.overflow = true;
        o.fd.reset();
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    o.fd.reset();  // end of file or a read error: nothing more will come
    return;
  }
}

std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    bool replaced =
        std::any_of(overrides.begin(), overrides.end(), [&](const auto& kv) { return kv.first == key; });
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

void fill_status(ProcessResult& r, int status) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

std::expected<ProcessResult, ProcessError> run_process(const ProcessOptions& o) {
  ignore_sigpipe();
  auto fail = [](ProcessError::Kind kind, int e, std::string what) {
    return std::unexpected(ProcessError{kind, e, what + ": " + errno_message(e)});
  };

  OwnedFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (o.input_mode == InputMode::data && !make_pipe(in_read, in_write))
    return fail(ProcessError::Kind::start_failed, errno, "cannot create the input pipe");
  if (o.stdout_mode == OutputMode::capture && !make_pipe(out_read, out_write))
    return fail(ProcessError::Kind::start_failed, errno, "cannot create the output pipe");
  if (o.stderr_mode == OutputMode::capture && !make_pipe(err_read, err_write))
    return fail(ProcessError::Kind::start_failed, errno, "cannot create the error pipe");

  SpawnAttrs sa;
  switch (o.input_mode) {
    case InputMode::data:
      posix_spawn_file_actions_adddup2(&sa.actions, in_read.get(), 0);
      break;
    case InputMode::null:
      posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case InputMode::inherit:
      break;
  }
  auto route = [&](OutputMode mode, const OwnedFd& write_end, int target) {
    switch (mode) {
      case OutputMode::capture:
        posix_spawn_file_actions_adddup2(&sa.actions, write_end.get(), target);
        break;
      case OutputMode::discard:
        posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case OutputMode::inherit:
        break;
    }
  };
  route(o.stdout_mode, out_write, 1);
  route(o.stderr_mode, err_write, 2);
  // No descriptor of ours reaches the child, CLOEXEC or not.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (o.working_dir) posix_spawn_file_actions_addchdir_np(&sa.actions, o.working_dir->c_str());

  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s;
  argv_s.push_back(o.program.string());
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  auto argv = pointers(argv_s);
  auto env_s = build_environment(o.env);
  auto envp = pointers(env_s);

  pid_t pid = -1;
  const std::string prog = o.program.string();
  int rc = prog.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, prog.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, prog.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  in_read.reset();
  out_write.reset();
  err_write.reset();
  if (rc != 0) return fail(ProcessError::Kind::start_failed, rc, "cannot start " + prog);

  ChildGuard child(pid);
  ProcessResult result;
  result.pid = pid;

  Output outs[2];
  outs[0].fd.reset(out_read.release());
  outs[0].sink = &result.out;
  outs[0].overflow = &result.out_overflow;
  outs[0].limit = o.stdout_limit;
  outs[1].fd.reset(err_read.release());
  outs[1].sink = &result.err;
  outs[1].overflow = &result.err_overflow;
  outs[1].limit = o.stderr_limit;
  for (auto& out : outs) {
    if (out.fd.open()) set_nonblocking(out.fd.get());
  }
  std::size_t written = 0;
  if (in_write.open()) {
    set_nonblocking(in_write.get());
    if (o.input.empty()) in_write.reset();
  }

  const auto start = SteadyClock::now();
  std::optional<SteadyClock::time_point> drain_deadline;
  int status = 0;

  for (;;) {
    if (!child.reaped()) {
      std::optional<ProcessEnd> stop;
      if (o.should_stop && o.should_stop()) {
        stop = ProcessEnd::stopped;
      } else if (SteadyClock::now() - start >= o.timeout) {
        stop = ProcessEnd::timed_out;
      }
      if (stop) {
        result.end = *stop;
        child.stop_group(o.stop_grace);
        status = child.reap();
        drain_deadline = SteadyClock::now() + o.drain_timeout;
      } else {
        auto ended = child.ended();
        if (!ended) {
          int e = ended.error();
          return fail(ProcessError::Kind::wait_failed, e, "cannot wait for " + prog);
        }
        if (*ended) {
          if (o.kill_group_on_exit) child.kill_group();
          status = child.reap();
          drain_deadline = SteadyClock::now() + o.drain_timeout;
        }
      }
      if (child.reaped()) in_write.reset();
    }

    bool reading = outs[0].fd.open() || outs[1].fd.open();
    if (child.reaped() && (!reading || SteadyClock::now() >= *drain_deadline)) break;

    pollfd fds[3];
    int count = 0;
    int out_index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (outs[i].fd.open()) {
        out_index[i] = count;
        fds[count++] = pollfd{outs[i].fd.get(), POLLIN, 0};
      }
    }
    int in_index = -1;
    if (in_write.open()) {
      in_index = count;
      fds[count++] = pollfd{in_write.get(), POLLOUT, 0};
    }
    auto now = SteadyClock::now();
    auto wait = o.poll_interval;
    if (child.reaped()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*drain_deadline - now));
    } else {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(start + o.timeout - now));
    }
    wait = std::max(wait, std::chrono::milliseconds(0));
    int n = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ProcessError::Kind::io_failed, errno, "cannot watch the pipes of " + prog);
    }
    for (int i = 0; i < 2; ++i) {
      if (out_index[i] >= 0 && fds[out_index[i]].revents != 0) read_available(outs[i]);
    }
    if (in_index >= 0 && fds[in_index].revents != 0) {
      if (fds[in_index].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        in_write.reset();  // the child closed its input; what it did not read is its business
      } else {
        ssize_t w = ::write(in_write.get(), o.input.data() + written, o.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == o.input.size()) in_write.reset();
      }
    }
  }
  fill_status(result, status);
  return result;
}

std::expected<void, ProcessError> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  const std::string prog = program.string();
  if (prog.find('/') != std::string::npos) {
    if (::access(prog.c_str(), X_OK) != 0) {
      int e = errno;
      return std::unexpected(ProcessError{ProcessError::Kind::start_failed, e,
                                          "cannot start " + prog + ": " + errno_message(e)});
    }
  }
  // A short-lived shell starts the program in the background and exits, so the program is
  // reparented to init instead of waiting to become our zombie. The arguments travel as positional
  // parameters and are never parsed by the shell.
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "command -v \"$1\" >/dev/null 2>&1 || exit 127; \"$@\" </dev/null >/dev/null 2>&1 &", "sh",
            prog};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdout_mode = OutputMode::discard;
  o.stderr_mode = OutputMode::discard;
  o.timeout = std::chrono::seconds(10);
  o.kill_group_on_exit = false;
  auto r = run_process(o);
  if (!r) return std::unexpected(r.error());
  if (r->end != ProcessEnd::exited || r->exit_code != 0) {
    return std::unexpected(ProcessError{ProcessError::Kind::start_failed, ENOENT, "cannot start " + prog});
  }
  return {};
}

}  // namespace quorval::core
