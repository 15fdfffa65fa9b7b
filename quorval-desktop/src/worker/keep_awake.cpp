#include "worker/keep_awake.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/logging.h"

extern char** environ;

namespace quorval::worker {
namespace {

void log_unavailable(const std::string& reason) {
  core::logger(kKeepAwakeLogTarget)->warn("keep-awake unavailable: {}", reason);
}

class LogindInhibitor final : public SleepInhibitor {
 public:
  bool hold() override {
    std::vector<std::string> args = {
        "systemd-inhibit", "--what=sleep", "--who=Quorval", "--why=Device tasks are running",
        "--mode=block",    "sleep",        "infinity"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "systemd-inhibit", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // systemd-inhibit exits at once when logind refuses the lock; one that still runs holds it.
    for (int i = 0; i < 25; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = pid;
    return true;
  }
  void release() override {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  std::string failure_text() const override { return "systemd-inhibit could not hold the sleep lock"; }

 private:
  pid_t pid_ = -1;  // touched only on the keep-awake thread
};

void keep_awake_thread(std::shared_ptr<SleepInhibitor> inhibitor, std::future<void> stop,
                       std::promise<bool> reply) {
  pthread_setname_np(pthread_self(), kKeepAwakeThreadName);
  bool held = inhibitor->hold();
  reply.set_value(held);
  if (!held) return;
  stop.wait();  // fulfilled or dropped: both end the hold
  inhibitor->release();
}

}  // namespace

std::shared_ptr<SleepInhibitor> make_logind_inhibitor() {
  return std::make_shared<LogindInhibitor>();
}

void KeepAwakeSlot::stop_and_join(Handle& handle) {
  handle.stop.set_value();
  if (handle.thread.joinable()) handle.thread.join();
}

void KeepAwakeSlot::set_keep_awake(bool on) {
  std::lock_guard lock(mutex_);
  if (!on) {
    if (handle_) {
      stop_and_join(*handle_);
      handle_.reset();
    }
    return;
  }
  if (handle_) return;
  Handle handle;
  std::promise<bool> reply;
  auto answer = reply.get_future();
  try {
    handle.thread = std::thread(keep_awake_thread, inhibitor_, handle.stop.get_future(), std::move(reply));
  } catch (const std::system_error& e) {
    log_unavailable(e.what());
    return;
  }
  if (answer.get()) {
    handle_.emplace(std::move(handle));
    return;
  }
  handle.thread.join();
  log_unavailable(inhibitor_->failure_text());
}

bool KeepAwakeSlot::is_on() {
  std::lock_guard lock(mutex_);
  return handle_.has_value();
}

}  // namespace quorval::worker
