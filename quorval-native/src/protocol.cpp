#include "protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quorval::native {

namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program went away; nobody is left to tell
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Filled before the watchdog is armed; the handler only reads it.
char g_watchdog_reply[512];
std::size_t g_watchdog_reply_size = 0;
std::atomic<bool> g_replied{false};

char g_memory_reply[512];
std::size_t g_memory_reply_size = 0;

// Async-signal-safe: the prepared reply, once, then the end.
[[noreturn]] void reply_and_exit(const char* text, std::size_t size) {
  bool expected = false;
  if (g_replied.compare_exchange_strong(expected, true)) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(1, text + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::_exit(0);
}

void on_watchdog(int) {
  reply_and_exit(g_watchdog_reply, g_watchdog_reply_size);
}

[[maybe_unused]] void on_abort(int) {
  reply_and_exit(g_memory_reply, g_memory_reply_size);
}

void prepare(std::string_view sentence, char* buffer, std::size_t capacity, std::size_t& size) {
  const std::string text = failure(sentence).dump();
  size = std::min(text.size(), capacity);
  std::memcpy(buffer, text.data(), size);
}

// The watch on resident memory: a timer signal, not a thread, so that a document's page can be
// read in a forked child without another thread's locks held at the fork.
int g_statm_fd = -1;
std::uint64_t g_page_size = 4096;
std::uint64_t g_resident_limit = 0;
int g_over_status = -1;  // a child's exit status, or -1: the reply

// Resident bytes from /proc/self/statm (its second number), read without allocating.
std::uint64_t resident_bytes(int fd) {
  char buf[128];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  ssize_t i = 0;
  while (i < n && buf[i] != ' ') ++i;
  std::uint64_t pages = 0;
  for (++i; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
    pages = pages * 10 + static_cast<std::uint64_t>(buf[i] - '0');
  return pages * g_page_size;
}

void on_memory_tick(int) {
  const int saved = errno;
  if (resident_bytes(g_statm_fd) > g_resident_limit) {
    if (g_over_status >= 0) ::_exit(g_over_status);
    reply_and_exit(g_memory_reply, g_memory_reply_size);
  }
  errno = saved;
}

}  // namespace

RequestText read_request(int fd, std::size_t limit, std::chrono::milliseconds deadline) {
  RequestText out;
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.end = ReadEnd::stalled;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      out.end = ReadEnd::failed;
      return out;
    }
    if (ready == 0) continue;  // the deadline check above ends it
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.text.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      out.end = ReadEnd::failed;
      return out;
    }
    if (n == 0) {
      out.end = ReadEnd::complete;
      return out;
    }
    out.text.append(buf, static_cast<std::size_t>(n));
    if (out.text.size() > limit) {
      out.end = ReadEnd::too_large;
      return out;
    }
  }
}

void write_reply(const json& reply) {
  std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaxReplyBytes) {
    text = failure("The reply would exceed the transport limit.").dump();
  }
  bool expected = false;
  if (!g_replied.compare_exchange_strong(expected, true)) return;  // the watchdog answered already
  write_all(1, text);
}

namespace {
std::chrono::steady_clock::time_point g_watchdog_deadline = std::chrono::steady_clock::time_point::max();
}  // namespace

std::chrono::steady_clock::time_point watchdog_deadline() {
  return g_watchdog_deadline;
}

void arm_watchdog(std::chrono::seconds deadline, std::string_view sentence) {
  prepare(sentence, g_watchdog_reply, sizeof g_watchdog_reply, g_watchdog_reply_size);
  g_watchdog_deadline = std::chrono::steady_clock::now() + deadline;
  struct sigaction sa {};
  sa.sa_handler = on_watchdog;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(static_cast<unsigned>(deadline.count()));
}

void cap_memory(std::uint64_t bytes, std::string_view sentence, bool watch_resident) {
  prepare(sentence, g_memory_reply, sizeof g_memory_reply, g_memory_reply_size);
#if !defined(__SANITIZE_ADDRESS__)
  rlimit now{};
  if (::getrlimit(RLIMIT_AS, &now) == 0 && (now.rlim_cur == RLIM_INFINITY || now.rlim_cur > bytes)) {
    const rlimit capped{static_cast<rlim_t>(bytes), now.rlim_max == RLIM_INFINITY || now.rlim_max > bytes
                                                        ? static_cast<rlim_t>(bytes)
                                                        : now.rlim_max};
    (void)::setrlimit(RLIMIT_AS, &capped);
  }
  // An allocation refused under the cap ends some libraries (poppler's "Out of memory") and makes
  // others touch the memory they did not get.
  struct sigaction sa {};
  sa.sa_handler = on_abort;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS}) ::sigaction(sig, &sa, nullptr);
#endif
  if (watch_resident) watch_memory(bytes, -1);
}

// A sanitizer's build cannot cap its address space; what a document reading holds resident is
// watched in every build, every 10 ms, with room left below the cap for what grows in between.
void watch_memory(std::uint64_t bytes, int status) {
  if (g_statm_fd < 0) g_statm_fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (g_statm_fd < 0) return;
  g_page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  g_resident_limit = bytes / 8 * 7;
  g_over_status = status;
  struct sigaction sa {};
  sa.sa_handler = on_memory_tick;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGRTMIN, &sa, nullptr);
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGRTMIN;
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return;
  const itimerspec every{{0, 10'000'000}, {0, 10'000'000}};
  ::timer_settime(timer, 0, &every, nullptr);
}

std::string cut_chars(std::string_view text, std::size_t max_chars, bool& cut) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == max_chars) {
      cut = true;
      return std::string(text.substr(0, i));
    }
    ++chars;
  }
  cut = false;
  return std::string(text);
}

}  // namespace quorval::native
