#pragma once
// A private D-Bus session bus, and an unlocked gnome-keyring on it, for one test.
//
// Readiness is what each daemon announces, never a file appearing: dbus-daemon creates its socket
// at bind() and listens a moment later, so a connect in between is refused; it writes its address
// to --print-address only once it listens. The keyring is ready once it owns its name on the bus.
// A daemon that does not come up is an error with its own log, for the test to fail with: what
// scripts/setup installs must run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorval::test {

namespace private_session_detail {

inline std::string read_log(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  auto text = s.str();
  return text.empty() ? "(its log is empty)" : text;
}

// Starts argv in a process group of its own: stdin from `input` (then closed), stdout and stderr
// into `log`, `announce` (when >= 0) as descriptor 3, `env` over this process's environment. Spawned,
// not forked: the test process has threads, and a forked child may not allocate.
inline pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   const std::string& input = "", int announce = -1,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || entry.starts_with(k + "=");
    if (!replaced) env_text.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (announce >= 0) posix_spawn_file_actions_adddup2(&fa, announce, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  if (pid > 0 && !input.empty()) {
    // A short write leaves the child without its input; its own log then says so.
    auto n = ::write(in[1], input.data(), input.size());
    (void)n;
  }
  ::close(in[1]);
  return pid;
}

inline void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace private_session_detail

class PrivateSessionBus {
 public:
  // `root`: a private folder of the test; the bus's socket, configuration and log live in it.
  // `services_xml`: extra configuration (service folders) put inside <busconfig>.
  explicit PrivateSessionBus(const std::filesystem::path& root, const std::string& services_xml = "",
                             std::chrono::seconds deadline = std::chrono::seconds(20))
      : log_(root / "dbus-daemon.log") {
    namespace d = private_session_detail;
    std::filesystem::create_directories(root);
    const auto conf = root / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (root / "bus").string() << "</listen>" << services_xml
                        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                           "<limit name=\"service_start_timeout\">120000</limit></busconfig>\n";
    int announce[2];
    // Both ends close on exec: only the daemon's descriptor 3 (a dup2, which clears the flag) keeps it.
    if (::pipe2(announce, O_CLOEXEC) != 0) {
      error_ = "could not make a pipe for dbus-daemon's address";
      return;
    }
    pid_ = d::spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile", "--print-address=3"},
                    log_, "", announce[1]);
    ::close(announce[1]);
    std::string line;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{announce[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      auto n = ::read(announce[0], buf, sizeof buf);
      if (n <= 0) break;  // it ended, or closed the pipe, without an address
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(announce[0]);
    if (pid_ > 0 && line.find('\n') != std::string::npos) {
      // The announced address carries the bus's guid; the path form is what a test hands on.
      address_ = "unix:path=" + (root / "bus").string();
      return;
    }
    d::end(pid_);
    error_ = "dbus-daemon did not announce its address within " + std::to_string(deadline.count()) +
             " s; its log: " + d::read_log(log_);
  }
  ~PrivateSessionBus() { private_session_detail::end(pid_); }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Empty once the bus listens; else why not, with the daemon's log.
  const std::string& error() const { return error_; }
  bool up() const { return error_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path log_;
  std::string address_;
  std::string error_;
  pid_t pid_ = -1;
};

// gnome-keyring-daemon on a bus, its login keyring unlocked with `password` as a login does.
class PrivateKeyring {
 public:
  PrivateKeyring(std::string bus_address, const std::filesystem::path& home, const std::filesystem::path& runtime_dir,
                 std::filesystem::path log, const std::string& password = "test-pw",
                 std::chrono::seconds deadline = std::chrono::seconds(20))
      : bus_(std::move(bus_address)), log_(std::move(log)) {
    namespace d = private_session_detail;
    pid_ = d::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, log_, password, -1,
                    {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime_dir.string()}, {"DBUS_SESSION_BUS_ADDRESS", bus_}});
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!owns_name()) {
      int status = 0;
      if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "gnome-keyring-daemon ended before it took its name on the bus; its log: " + d::read_log(log_);
        return;
      }
      if (std::chrono::steady_clock::now() >= until) {
        d::end(pid_);
        error_ = "gnome-keyring-daemon did not take its name on the bus within " + std::to_string(deadline.count()) +
                 " s; its log: " + d::read_log(log_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrivateKeyring() { private_session_detail::end(pid_); }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& error() const { return error_; }
  bool up() const { return error_.empty(); }
  // The daemon stopped (SIGSTOP): the bus still takes every call to its name and none is answered.
  void stall() const {
    if (pid_ > 0) ::kill(-pid_, SIGSTOP);
  }
  void kill() { private_session_detail::end(pid_); }

 private:
  bool owns_name() const {
    const std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + bus_ +
                            "' timeout 10 gdbus call --session --dest org.freedesktop.DBus --object-path "
                            "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                            "org.freedesktop.secrets 2>/dev/null | grep -q true";
    return std::system(cmd.c_str()) == 0;
  }

  std::string bus_;
  std::filesystem::path log_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace quorval::test
