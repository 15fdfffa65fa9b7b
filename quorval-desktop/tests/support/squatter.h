#pragma once

// Another user of this computer who took a loopback port: a child process that drops to uid 65534,
// listens on 127.0.0.1, says its port, reads every connection it accepts to its end and, once told
// the test is over, reports what it saw. Only async-signal-safe calls after the fork, so it may be
// forked from a process that already runs threads; still, fork it before any where you can.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorval::test {

// What the squatter saw: the connections it accepted and the bytes they carried.
struct Squatted {
  std::uint32_t accepted = 0;
  std::uint64_t bytes = 0;
};

namespace squatter_detail {

// Reads connection `c` to its end (a deadline per read), counting its bytes.
inline std::uint64_t read_to_end(int c) {
  std::uint64_t bytes = 0;
  char buf[4096];
  for (;;) {
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 5000) != 1) break;
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    bytes += static_cast<std::uint64_t>(n);
  }
  ::close(c);
  return bytes;
}

[[noreturn]] inline void squat(int port_out, int done_in, int report_out) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(5);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0)
    ::_exit(6);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(7);
  Squatted seen;
  bool done = false;
  // At most a minute in all; then it reports whatever it saw.
  for (int rounds = 0; rounds < 60;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {done_in, POLLIN, 0}};
    if (::poll(p, 2, done ? 0 : 1000) < 0) ::_exit(9);
    if (p[0].revents & POLLIN) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) {
        ++seen.accepted;
        seen.bytes += read_to_end(c);
      }
      continue;
    }
    if (done) break;  // nothing more queued
    if (p[1].revents & (POLLIN | POLLHUP)) done = true;
    ++rounds;
  }
  if (::write(report_out, &seen, sizeof seen) != sizeof seen) ::_exit(8);
  ::_exit(0);
}

}  // namespace squatter_detail

// The squatter, running. `start` forks it (false when it could not); `port` is then its port.
class Squatter {
 public:
  bool start() {
    int port_pipe[2], done_pipe[2], report_pipe[2];
    // Close-on-exec: a program the test starts (the web engine's processes) must not hold the done
    // pipe open, or the squatter would never hear that the test is over.
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(done_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(report_pipe, O_CLOEXEC) != 0)
      return false;
    child_ = ::fork();
    if (child_ < 0) return false;
    if (child_ == 0) {
      ::close(port_pipe[0]);
      ::close(done_pipe[1]);
      ::close(report_pipe[0]);
      squatter_detail::squat(port_pipe[1], done_pipe[0], report_pipe[1]);
    }
    ::close(port_pipe[1]);
    ::close(done_pipe[0]);
    ::close(report_pipe[1]);
    done_ = done_pipe[1];
    report_ = report_pipe[0];
    pollfd ready{port_pipe[0], POLLIN, 0};
    const bool said =
        ::poll(&ready, 1, 20000) == 1 && ::read(port_pipe[0], &port_, sizeof port_) == sizeof port_;
    ::close(port_pipe[0]);
    return said;
  }
  std::uint16_t port() const { return port_; }
  // Tells it the test is over and waits for its report; none when it failed or did not answer.
  std::optional<Squatted> finish() {
    if (child_ <= 0) return std::nullopt;
    ::close(done_);
    Squatted seen;
    pollfd report{report_, POLLIN, 0};
    bool got = ::poll(&report, 1, 30000) == 1 && ::read(report_, &seen, sizeof seen) == sizeof seen;
    ::close(report_);
    int status = 0;
    if (!got) ::kill(child_, SIGKILL);
    ::waitpid(child_, &status, 0);
    child_ = 0;
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return seen;
  }
  ~Squatter() { (void)finish(); }

 private:
  pid_t child_ = 0;
  int done_ = -1;
  int report_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quorval::test
