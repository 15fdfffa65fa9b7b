// local-squatter: what another local user can do to the program's sockets, run by the suites as a
// second uid through setpriv.
//
//   local-squatter hold ADDRESS PORT COUNT
//       Opens COUNT TCP connections to ADDRESS:PORT and holds them, sending nothing; prints
//       "held N" (N connected). At the end of standard input prints "closed K", K of them having
//       been closed by the other side, and ends.
//   local-squatter listen ADDRESS PORT
//       Listens on ADDRESS:PORT (an IPv6 address takes IPv6 alone; PORT 0 picks one) and prints
//       "listening PORT"; then "conn" for each connection accepted and "data TEXT" for each piece
//       received (TEXT escaped: \n, \r, \\ and \xHH), until the end of standard input.
//   local-squatter request ADDRESS PORT TARGET
//       Connects to ADDRESS:PORT, sends "GET TARGET HTTP/1.1" with a Host line, and prints
//       "answer N TEXT": the N bytes that came back before the other side closed, TEXT their first
//       line escaped (N is 0 and TEXT empty when it closed without a word).
//   local-squatter listen-unix PATH
//       The same on a Unix socket at PATH (mode 0777), printing "listening PATH".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string escaped(const char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ADDRESS:PORT as a socket address; false when ADDRESS is neither IPv4 nor IPv6.
bool address_of(const std::string& text, int port, sockaddr_storage& out, socklen_t& size) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v6;
    return true;
  }
  return false;
}

int hold(const std::string& address, int port, int count) {
  sockaddr_storage target{};
  socklen_t size = 0;
  if (!address_of(address, port, target, size)) return 2;
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), size) != 0) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
  }
  say("held " + std::to_string(held.size()));
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  int closed = 0;
  for (const int fd : held) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++closed;
    ::close(fd);
  }
  say("closed " + std::to_string(closed));
  return 0;
}

int request(const std::string& address, int port, const std::string& target) {
  sockaddr_storage remote{};
  socklen_t size = 0;
  if (!address_of(address, port, remote, size)) return 2;
  const int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), size) != 0) {
    say("failed " + std::string(std::strerror(errno)));
    return 1;
  }
  const std::string text = "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto line = answer.substr(0, answer.find("\r\n"));
  say("answer " + std::to_string(answer.size()) + " " + escaped(line.data(), line.size()));
  return 0;
}

// Accepts and prints until the end of standard input.
int serve(int listener) {
  std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    char buffer[4096];
    if (fds[0].revents) {
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
    }
    if (fds[1].revents & POLLIN) {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        say("conn");
        fds.push_back({conn, POLLIN, 0});
      }
    }
    for (std::size_t i = 2; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        say("data " + escaped(buffer, static_cast<std::size_t>(n)));
        ++i;
        continue;
      }
      ::close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

int listen_tcp(const std::string& address, int port) {
  sockaddr_storage local{};
  socklen_t size = 0;
  if (!address_of(address, port, local, size)) return 2;
  const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  const int one = 1;
  if (local.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return 1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), size) != 0 || ::listen(fd, 128) != 0) {
    say("failed " + std::string(std::strerror(errno)));
    return 1;
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const auto chosen = bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                 : reinterpret_cast<sockaddr_in6&>(bound).sin6_port;
  say("listening " + std::to_string(ntohs(chosen)));
  return serve(fd);
}

int listen_unix(const std::string& path) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  if (path.size() >= sizeof local.sun_path) return 2;
  std::memcpy(local.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 16) != 0) {
    say("failed " + std::string(std::strerror(errno)));
    return 1;
  }
  ::chmod(path.c_str(), 0777);
  say("listening " + path);
  const int code = serve(fd);
  ::unlink(path.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "hold") return hold(args[1], std::stoi(args[2]), std::stoi(args[3]));
  if (args.size() == 3 && args[0] == "listen") return listen_tcp(args[1], std::stoi(args[2]));
  if (args.size() == 4 && args[0] == "request") return request(args[1], std::stoi(args[2]), args[3]);
  if (args.size() == 2 && args[0] == "listen-unix") return listen_unix(args[1]);
  std::fputs("usage: local-squatter hold|listen|request|listen-unix ...\n", stderr);
  return 2;
}
