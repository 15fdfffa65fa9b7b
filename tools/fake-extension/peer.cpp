#include "fake_extension/peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <quorval/bridge_files.hpp>
#include <quorval/bridge_frame.hpp>
#include <thread>

extern char** environ;

namespace quorval::fake_extension {

void FramedStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FramedStream::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::expected<void, PeerError> FramedStream::wait_readable(Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(PeerError::timeout);
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(PeerError::io_error);
  }
}

std::expected<std::string, PeerError> FramedStream::read_exact(std::size_t size, Deadline deadline) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    if (auto w = wait_readable(deadline); !w) return std::unexpected(w.error());
    const ssize_t n = ::read(fd_, out.data() + done, size - done);
    if (n == 0) return std::unexpected(PeerError::end_of_stream);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return std::unexpected(PeerError::end_of_stream);
      return std::unexpected(PeerError::io_error);
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::expected<std::string, PeerError> FramedStream::read_to_end(Deadline deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (auto w = wait_readable(deadline); !w) return std::unexpected(w.error());
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return out;
      return std::unexpected(PeerError::io_error);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, PeerError> FramedStream::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(PeerError::io_error);
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(PeerError::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, PeerError> write_connection_file(const std::filesystem::path& data_home,
                                                     std::string_view contents) {
  const auto file = quorval::bridge_files::connection_file_below(data_home);
  const auto dir = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(PeerError::io_error);
  // As the desktop program keeps it, or the host refuses it: 0600 in a folder closed to others.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
  if (ec) return std::unexpected(PeerError::io_error);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  if (!out) return std::unexpected(PeerError::io_error);
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(PeerError::io_error);
  return {};
}

std::expected<StandInBridge, PeerError> StandInBridge::listen(int backlog) {
  FramedStream listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.is_open()) return std::unexpected(PeerError::io_error);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd(), backlog) != 0) {
    return std::unexpected(PeerError::io_error);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(PeerError::io_error);
  }
  return StandInBridge(std::move(listener), ntohs(addr.sin_port));
}

std::expected<FramedStream, PeerError> StandInBridge::accept(Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(PeerError::timeout);
    pollfd p{listener_.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return std::unexpected(PeerError::io_error);
    if (r <= 0) continue;
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return FramedStream(fd);
    }
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(PeerError::io_error);
  }
}

std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::expected<HostProcess, PeerError> HostProcess::start(const Options& options) {
  // Writing to a host that has gone must show up as an error here, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(PeerError::spawn_failed);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return std::unexpected(PeerError::spawn_failed);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return std::unexpected(PeerError::spawn_failed);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  const std::string program = options.program.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  HostProcess p;
  const int r = ::posix_spawn(&p.pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  p.stdin_ = FramedStream(in[1]);
  p.stdout_ = FramedStream(out[0]);
  p.stderr_ = FramedStream(err[0]);
  if (r != 0) {
    p.pid_ = -1;
    return std::unexpected(PeerError::spawn_failed);
  }
  return p;
}

std::expected<ExitStatus, PeerError> HostProcess::wait(Deadline deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status), 0};
      return ExitStatus{false, -1, WTERMSIG(status)};
    }
    if (r < 0 && errno != EINTR) return std::unexpected(PeerError::io_error);
    if (Clock::now() >= deadline) return std::unexpected(PeerError::timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::expected<Squatter, PeerError> Squatter::start(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args, Deadline deadline) {
  std::vector<std::string> full{"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
  full.insert(full.end(), args.begin(), args.end());
  auto env = sanitizer_environment();
  env.push_back("PATH=/usr/bin:/bin");
  auto process = HostProcess::start({"/usr/bin/setpriv", full, env});
  if (!process) return std::unexpected(process.error());
  Squatter squatter(std::move(*process));
  auto line = squatter.read_line(deadline);
  if (!line) return std::unexpected(line.error());
  squatter.first_line_ = std::move(*line);
  return squatter;
}

std::expected<std::string, PeerError> Squatter::read_line(Deadline deadline) {
  std::string line;
  for (;;) {
    auto byte = process_.out().read_exact(1, deadline);
    if (!byte) return std::unexpected(byte.error());
    if (*byte == "\n") return line;
    line += *byte;
  }
}

std::string Squatter::finish(Deadline deadline) {
  process_.in().close();
  auto rest = process_.out().read_to_end(deadline);
  (void)process_.wait(deadline);
  return rest ? *rest : std::string();
}

}  // namespace quorval::fake_extension

namespace quorval::fake_extension {

std::string data_home_variable() {
  return "XDG_DATA_HOME";
}

std::filesystem::path make_test_folder() {
  char pattern[] = "/tmp/quorval-host-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  return pattern;
}

std::expected<FramedStream, PeerError> connect_loopback(std::uint16_t port) {
  FramedStream s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (!s.is_open() || ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(PeerError::io_error);
  return s;
}

}  // namespace quorval::fake_extension
