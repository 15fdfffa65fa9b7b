#include "chrome_extension/browser_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

namespace quorval::chrome_extension {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void exec_child(const char* program, char* const* argv, int devnull, int report) {
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  setsid();
  dup2(devnull, STDOUT_FILENO);
  dup2(devnull, STDERR_FILENO);
  if (devnull > STDERR_FILENO) close(devnull);
  // None of our descriptors reach the browser; the report pipe closes itself on exec.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv(program, argv);
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

}  // namespace

std::expected<void, std::string> DetachedBrowserLauncher::launch(const fs::path& program,
                                                                 const std::vector<std::string>& args) {
  // Everything the children need is made before the fork.
  std::string prog = program.string();
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(prog);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return std::unexpected("cannot open /dev/null: " + errno_text(errno));
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return std::unexpected("cannot create a pipe: " + errno_text(e));
  }

  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(devnull);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::unexpected("cannot fork: " + errno_text(e));
  }
  if (middle == 0) {
    // The middle child leaves at once, so the browser is reparented and never becomes our zombie.
    pid_t browser = ::fork();
    if (browser == 0) exec_child(prog.c_str(), argv.data(), devnull, pipefd[1]);
    if (browser < 0) {
      int e = errno;
      (void)!::write(pipefd[1], &e, sizeof e);
    }
    _exit(0);
  }
  ::close(devnull);
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file without a word: the browser's exec succeeded.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return std::unexpected("cannot start " + prog + ": " + errno_text(child_errno));
  }
  if (n != 0) return std::unexpected("cannot start " + prog);
  return {};
}

std::vector<std::string> browser_program_names(ChromeBrowser browser) {
  switch (browser) {
    case ChromeBrowser::chrome:
      return {"google-chrome-stable", "google-chrome"};
    case ChromeBrowser::chromium:
      return {"chromium", "chromium-browser"};
  }
  return {};
}

}  // namespace quorval::chrome_extension
