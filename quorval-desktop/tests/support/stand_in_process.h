#pragma once

// The runnable stand-in service (tools/stand-in-service) as a child process on 127.0.0.1, started by
// its launcher with stdin a pipe held here: closing the pipe ends it, so a killed test leaves nothing
// behind. `ready` is the one JSON line it prints when it listens.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorval::testing {

class StandInProcess {
 public:
  // `stderr_path`: where its request lines go (default: the test's own stderr). A soak sends tens of
  // thousands of requests, which belong in a file, not in the test's output.
  explicit StandInProcess(std::optional<std::filesystem::path> stderr_path = std::nullopt) {
    const std::string launcher = std::string(QUORVAL_SOURCE_DIR) + "/tools/stand-in-service/quorval-stand-in";
    const std::string build =
        "QUORVAL_STAND_IN_BUILD=" + std::string(QUORVAL_BIN_DIR) + "/../stand-in-service";
    const std::string state = (dir_.path() / "state").string();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int err = -1;
    if (stderr_path) {
      err = ::open(stderr_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (err < 0) throw std::runtime_error("cannot open the stand-in's log");
    }
    std::vector<const char*> argv{"/usr/bin/env", build.c_str(), "bash", launcher.c_str(),
                                  "--state-dir",  state.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (err >= 0) ::dup2(err, 2);
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    stdin_ = in[1];
    stdout_ = out[0];
    // The first start after a change bundles the stand-in, which takes some seconds.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.find('\n') == std::string::npos) throw std::runtime_error("the stand-in did not get ready");
    ready = nlohmann::json::parse(line.substr(0, line.find('\n')));
  }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;
  ~StandInProcess() {
    ::close(stdin_);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) ::usleep(50'000);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  std::string address() const { return ready["service_address"].get<std::string>(); }
  pid_t pid() const { return pid_; }

  nlohmann::json ready;

 private:
  TempDir dir_{"qv-stand-in"};
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace quorval::testing
