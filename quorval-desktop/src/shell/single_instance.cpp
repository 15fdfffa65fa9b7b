#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/logging.h"
#include "core/private_file.h"
#include "core/thread_name.h"
#include "shell/private_runtime.h"

namespace quorval::shell {
namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
// Peers served at once; more are turned away at once rather than queued behind a slow one.
constexpr std::size_t kMaxClients = 8;
constexpr std::string_view kAck = "ok";

using Clock = std::chrono::steady_clock;

std::string with_errno(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

auto instance_log() {
  return core::logger("quorval_desktop_lib::shell::single_instance");
}

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events`; false when the deadline passes or `wake_fd` (when given)
// is signalled first.
bool wait_fd(int fd, short events, Clock::time_point deadline, int wake_fd = -1) {
  pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int r = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) return false;
    return true;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline, int wake_fd = -1) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, deadline, wake_fd)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts down its side, at most `limit` bytes, all before the deadline.
std::optional<std::string> read_to_end(int fd, std::size_t limit, Clock::time_point deadline,
                                       int wake_fd = -1) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, deadline, wake_fd)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string encode(const InstanceMessage& m) {
  core::JsonValue v = core::JsonValue::object();
  core::JsonValue args = core::JsonValue::array();
  for (const auto& a : m.args) args.push_back(core::JsonValue(a));
  v.set("args", std::move(args));
  v.set("cwd", core::JsonValue(m.cwd));
  if (!m.activation_token.empty()) v.set("activation_token", core::JsonValue(m.activation_token));
  auto text = core::write_json(v);
  return text ? *text : std::string("{\"args\":[],\"cwd\":\"\"}");
}

std::optional<InstanceMessage> decode(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  InstanceMessage m;
  if (const auto* args = v->find("args")) {
    auto list = core::read_json<std::vector<std::string>>(*args);
    if (!list) return std::nullopt;
    m.args = std::move(*list);
  }
  if (const auto* cwd = v->find("cwd"); cwd && cwd->is_string()) m.cwd = cwd->as_string();
  if (const auto* token = v->find("activation_token"); token && token->is_string())
    m.activation_token = token->as_string();
  return m;
}

enum class Delivery { delivered, nobody_listening, failed, foreign };

Delivery send_to_instance(const sockaddr_un& addr, const InstanceMessage& message,
                          std::chrono::milliseconds limit) {
  // Non-blocking: a listener whose queue is full answers EAGAIN instead of holding this start.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Delivery::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return (e == ECONNREFUSED || e == ENOENT) ? Delivery::nobody_listening : Delivery::failed;
  }
  // The arguments and the working folder go only to a listener of our own user; the kernel names
  // the process that bound the socket.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
    ::close(fd);
    return Delivery::foreign;
  }
  const auto deadline = Clock::now() + limit;
  bool ok = write_all(fd, encode(message), deadline) && ::shutdown(fd, SHUT_WR) == 0;
  std::optional<std::string> ack = ok ? read_to_end(fd, 64, deadline) : std::nullopt;
  ::close(fd);
  return ack && *ack == kAck ? Delivery::delivered : Delivery::failed;
}

}  // namespace

std::expected<std::filesystem::path, std::string> single_instance_socket(
    const std::filesystem::path& runtime_dir, const std::filesystem::path& data_dir,
    const std::string& identifier) {
  std::string why = "no runtime folder";
  if (!runtime_dir.empty()) {
    auto dir = private_runtime_folder(runtime_dir);
    if (dir) return *dir / (identifier + ".instance.sock");
    why = dir.error();
  }
  // The data folder is the user's own (checked and made private at start-up): nobody else can make
  // this name first, and it is where the data that must not have two writers lives.
  if (data_dir.empty()) return std::unexpected(why + "; no data folder");
  const auto dir = data_dir / "run";
  if (auto made = core::ensure_private_folder(dir); !made) return std::unexpected(why + "; " + made.error());
  return dir / "instance.sock";
}

std::expected<SingleInstanceListener::Outcome, std::string> SingleInstanceListener::acquire(
    std::filesystem::path socket_path, const InstanceMessage& message,
    std::function<void(InstanceMessage)> on_message, std::chrono::milliseconds exchange_deadline) {
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  // Two attempts: a start racing another one may lose the bind and then find it listening.
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (send_to_instance(*addr, message, exchange_deadline)) {
      case Delivery::delivered:
        return Outcome{Secondary{}};
      case Delivery::failed:
        return Outcome{Unreachable{"the running instance did not answer"}};
      case Delivery::foreign:
        return std::unexpected(socket_path.string() + " is held by another user");
      case Delivery::nobody_listening:
        break;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(with_errno("socket"));
    // A socket file nobody listens on is left over from a program that ended abnormally.
    ::unlink(socket_path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EADDRINUSE) continue;
      errno = e;
      return std::unexpected(with_errno("bind " + socket_path.string()));
    }
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
      auto err = with_errno("listen " + socket_path.string());
      ::close(fd);
      ::unlink(socket_path.c_str());
      return std::unexpected(err);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      auto err = with_errno("eventfd");
      ::close(fd);
      ::unlink(socket_path.c_str());
      return std::unexpected(err);
    }
    std::unique_ptr<SingleInstanceListener> listener(new SingleInstanceListener(
        std::move(socket_path), fd, wake, std::move(on_message), exchange_deadline));
    return Outcome{std::move(listener)};
  }
  return std::unexpected("another instance is starting at the same moment");
}

SingleInstanceListener::SingleInstanceListener(std::filesystem::path path, int listen_fd, int wake_fd,
                                               std::function<void(InstanceMessage)> on_message,
                                               std::chrono::milliseconds deadline)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      on_message_(std::move(on_message)),
      exchange_deadline_(deadline) {
  thread_ = std::thread([this] {
    core::name_this_thread("quorval-single");
    accept_loop();
  });
}

SingleInstanceListener::~SingleInstanceListener() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // The wake-up also ends every client's wait; each thread is joined before the descriptors go.
  std::vector<Client> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients = std::move(clients_);
  }
  for (auto& c : clients) c.thread.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void SingleInstanceListener::reap_finished_clients() {
  std::vector<Client> finished;
  {
    std::lock_guard lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c.thread.join();
}

void SingleInstanceListener::serve_client(int conn) {
  // One overall deadline per peer: a peer that sends a byte now and then cannot keep it open.
  const auto deadline = Clock::now() + exchange_deadline_;
  auto text = read_to_end(conn, kMaxMessage, deadline, wake_fd_);
  std::optional<InstanceMessage> message = text ? decode(*text) : std::nullopt;
  if (message) write_all(conn, kAck, deadline, wake_fd_);
  ::close(conn);
  if (message && on_message_) on_message_(std::move(*message));
}

void SingleInstanceListener::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      instance_log()->warn("single-instance connection from another user refused");
      ::close(conn);
      continue;
    }
    reap_finished_clients();
    std::lock_guard lock(clients_mutex_);
    if (clients_.size() >= kMaxClients) {
      instance_log()->warn("single-instance connection refused: too many at once");
      ::close(conn);
      continue;
    }
    // Each peer on a thread of its own, so a slow one never keeps the next start waiting.
    auto done = std::make_shared<std::atomic<bool>>(false);
    clients_.push_back(Client{std::thread([this, conn, done] {
                                core::name_this_thread("quorval-peer");
                                serve_client(conn);
                                done->store(true);
                              }),
                              done});
  }
}

std::expected<std::unique_ptr<DataFolderLock>, DataFolderLock::Failure> DataFolderLock::acquire(
    const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::unexpected(Failure{Refusal::unavailable, "no data folder"});
  const auto dir = data_dir / "run";
  if (auto made = core::ensure_private_folder(dir); !made)
    return std::unexpected(Failure{Refusal::unavailable, made.error()});
  const auto path = dir / "instance.lock";
  // No link followed; close-on-exec, so a restart by exec or a child never carries the lock along.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Failure{Refusal::unavailable, path.string() + ": " + std::strerror(errno)});
  int r = 0;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(Failure{Refusal::held, path.string() + " is held"});
    return std::unexpected(Failure{Refusal::unavailable, path.string() + ": " + std::strerror(error)});
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() {
  ::close(fd_);
}

}  // namespace quorval::shell
