#include "host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

#include "frame_io.hpp"
#include "hello.hpp"
#include "quorval/loopback_owner_posix.hpp"

namespace quorval::chrome_host {
namespace {

// The relay thread's frames are in its buffer on the heap; its stack only carries the bounded recursion
// of the JSON check.
constexpr std::size_t kRelayThreadStack = 512 * 1024;

int fail() {
  // Best effort: there is no one to tell when standard error itself is gone.
  const char* p = kFailureLine.data();
  std::size_t left = kFailureLine.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return kFailed;
}

// Held for each frame written to standard output: the relay thread writes its refusals there too.
std::mutex g_stdout_lock;

std::string json_string(std::string_view text) {
  // Only ids found by leading_request_id reach here: plain printable ASCII without quotes or escapes.
  return "\"" + std::string(text) + "\"";
}

// A message from the browser too large for the bridge is dropped alone. The desktop program gets an
// error reply for its command (when the message names one), so the caller is answered at once, and the
// extension is told why, so it can send something smaller.
void refuse_oversized(int bridge, std::optional<std::string_view> id) {
  const std::string error = R"({"message":")" + std::string(kMessageTooLarge) + R"("})";
  if (id)
    (void)write_frame(bridge, Channel::socket, R"({"error":)" + error + R"(,"id":)" + json_string(*id) + "}");
  std::string notice = R"({"error":)" + error;
  if (id) notice += R"(,"id":)" + json_string(*id);
  notice += R"(,"type":"quorval.bridge.refused"})";
  std::lock_guard<std::mutex> hold(g_stdout_lock);
  (void)write_frame(STDOUT_FILENO, Channel::pipe, notice);
}

// Standard input to the bridge. Any ending (Chrome closed the port, a bad frame, a send error) shuts the
// connection down in both directions, which ends the main thread's read and so the program.
void* relay_stdin_to_bridge(void* arg) {
  const int bridge = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  (void)FrameRelay(STDIN_FILENO, bridge, Channel::socket, nullptr,
                   [bridge](std::optional<std::string_view> id) { refuse_oversized(bridge, id); })
      .run();
  ::shutdown(bridge, SHUT_RDWR);
  ::close(bridge);
  return nullptr;
}

bool start_relay_thread(int bridge) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
            pthread_attr_setstacksize(&attr, kRelayThreadStack) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attr, relay_stdin_to_bridge,
                            reinterpret_cast<void*>(static_cast<std::intptr_t>(bridge))) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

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

}  // namespace

std::expected<int, HostError> connect_bridge(const sockaddr_in& address, std::chrono::milliseconds timeout) {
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

int run_host(int argc, char** argv, const EnvLookup& env) {
  // A closed pipe or socket must end the host through its own exit path, never through a signal.
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<std::string_view> caller;
  if (argc > 1) caller = argv[1];
  const auto settings = load_settings(env, caller);
  if (!settings) return fail();

  const auto bridge = connect_bridge(settings->address, kConnectTimeout);
  if (!bridge) return fail();
  // The connection file may be stale and its port taken by another user since: the token goes only
  // to a listener of our own user. Our connection already waits in that listener's queue, so a
  // listener that replaces it later never receives it. The kernel names the socket our connection
  // reached, so another user's listener elsewhere on the port (IPv6 alone, say) does not count.
  if (!loopback_owner::connected_to_own_listener(*bridge)) {
    ::close(*bridge);
    return fail();
  }

  // The hello goes out before the relay thread exists, so it is always the first frame on the
  // connection; Chrome's frames wait in the pipe meanwhile.
  if (!write_frame(*bridge, Channel::socket, build_hello(settings->extension_id, settings->token))) {
    ::close(*bridge);
    return fail();
  }
  const int reader = ::fcntl(*bridge, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    ::close(*bridge);
    return fail();
  }
  widen_pipe(STDIN_FILENO);
  widen_pipe(STDOUT_FILENO);
  if (!start_relay_thread(*bridge)) return kRelayThreadFailed;

  // Bridge to standard output. The end of the bridge stream or a bad frame ends quietly; only a failed
  // write to Chrome is a failure.
  const HostError end = FrameRelay(reader, STDOUT_FILENO, Channel::pipe, &g_stdout_lock).run();
  ::close(reader);
  return end == HostError::write_failed ? fail() : kRelayEnded;
}

}  // namespace quorval::chrome_host
