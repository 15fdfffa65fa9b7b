#pragma once

#include <fcntl.h>
#include <unistd.h>

// The scriptable helper for the operator suites: a private folder with a scenario file, the helper
// options that start the stand-in (build/tests/quorval-native, never the real helper in build/bin)
// with it, and what the helpers it started left behind (the request log, their pids).

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "operator/platform/helper.h"

namespace quorval::operator_::testing {

class FakeNative {
 public:
  FakeNative() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorval-native-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    scenario(nlohmann::json::object());
  }
  ~FakeNative() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeNative(const FakeNative&) = delete;
  FakeNative& operator=(const FakeNative&) = delete;

  // Replaces the scenario (the log and pid files are always added) and forgets the helpers' state.
  void scenario(nlohmann::json s) {
    s["log"] = log_path().string();
    s["pid_log"] = (dir_ / "pids").string();
    std::ofstream(dir_ / "scenario.json", std::ios::trunc) << s.dump();
    std::error_code ec;
    std::filesystem::remove(dir_ / "scenario.json.state", ec);
  }

  platform::NativeHelperOptions options(double time_scale = 1.0) const {
    platform::NativeHelperOptions o;
    o.helper_dir = std::filesystem::path(QUORVAL_FAKE_NATIVE_DIR);
    o.time_scale = time_scale;
    o.env = {{"QUORVAL_FAKE_NATIVE_SCENARIO", (dir_ / "scenario.json").string()}};
    return o;
  }
  std::filesystem::path program() const {
    return std::filesystem::path(QUORVAL_FAKE_NATIVE_DIR) / "quorval-native";
  }

  // Every request received, byte for byte, in the order they arrived.
  std::vector<std::string> requests() const { return lines(log_path()); }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& l : lines(dir_ / "pids")) out.push_back(static_cast<pid_t>(std::stol(l)));
    return out;
  }
  // Waits (at most `limit`) until `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (requests().size() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path log_path() const { return dir_ / "requests.log"; }
  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path dir_;
};

// The processes whose parent is this one, zombies included.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: /proc then fails the read with ESRCH, which a stream
    // would throw for, so the file is read with plain calls.
    std::string stat;
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    stat.assign(buf, static_cast<std::size_t>(n));
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace quorval::operator_::testing
