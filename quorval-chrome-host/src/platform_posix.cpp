// The host's operating system on Linux: file descriptors, BSD sockets and POSIX threads.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform.hpp"

namespace quorval::chrome_host::platform {
namespace {

bool wait_connected(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
}

struct ThreadStart {
  void (*body)(int);
  int arg;
};

void* run_thread(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.body(s.arg);
  return nullptr;
}

}  // namespace

void prepare_process() {
  // Standard streams carry bytes unchanged here already.
  ::signal(SIGPIPE, SIG_IGN);
}

int standard_input() {
  return STDIN_FILENO;
}
int standard_output() {
  return STDOUT_FILENO;
}

void write_failure_line(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::ptrdiff_t read_some(int handle, Channel, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(handle, into, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::ptrdiff_t write_some(int handle, Channel channel, const Bytes* parts, int count) {
  iovec io[2];
  if (count < 1 || count > 2) return -1;
  for (int i = 0; i < count; ++i) io[i] = {const_cast<char*>(parts[i].data), parts[i].size};
  for (;;) {
    ssize_t n;
    if (channel == Channel::socket) {
      msghdr msg{};
      msg.msg_iov = io;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      n = ::sendmsg(handle, &msg, MSG_NOSIGNAL);
    } else {
      n = ::writev(handle, io, count);
    }
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void widen_pipe(int handle, std::size_t bytes) {
  // The kernel rounds up to a power of two pages; an unprivileged process may go up to
  // /proc/sys/fs/pipe-max-size (1 MiB by default).
  (void)::fcntl(handle, F_SETPIPE_SZ, static_cast<int>(bytes));
}

std::expected<int, HostError> connect_tcp(const sockaddr_in& address, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(HostError::connect_failed);
  // Non-blocking only for the bounded connect; every later read and write blocks.
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool connected = r == 0 || ((errno == EINPROGRESS || errno == EINTR) && wait_connected(fd, timeout));
  const int flags = connected ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return std::unexpected(HostError::connect_failed);
  }
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    ::close(fd);
    return std::unexpected(HostError::no_delay_refused);
  }
  return fd;
}

int duplicate_connection(int connection) {
  return ::fcntl(connection, F_DUPFD_CLOEXEC, 0);
}

void end_connection(int connection) {
  ::shutdown(connection, SHUT_RDWR);
  ::close(connection);
}

void close_connection(int connection) {
  ::close(connection);
}

bool start_detached_thread(void (*body)(int), int arg, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
            pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  auto* start = new ThreadStart{body, arg};
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attr, run_thread, start) == 0;
  if (!ok) delete start;
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace quorval::chrome_host::platform
