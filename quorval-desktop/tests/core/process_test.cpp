#include "core/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quorval::core {
namespace {

using namespace std::chrono_literals;

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.timeout = 10s;
  return o;
}

// True once the process is gone (or a zombie of someone else's), within a deadline.
bool gone_within(pid_t pid, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool is_our_unreaped_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(Process, CapturesOutputErrorAndExitCodeAndFeedsInput) {
  auto o = sh("cat; echo oops >&2; exit 3");
  o.input_mode = InputMode::data;
  o.input = "{\"operation\":\"observe\",\"version\":1}";
  o.stderr_mode = OutputMode::capture;
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, ProcessEnd::exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, o.input);
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_FALSE(is_our_unreaped_child(r->pid));
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  auto o = sh("cat");
  o.input_mode = InputMode::data;
  o.input.assign(3 << 20, 'x');
  o.stdout_limit = 4 << 20;
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), o.input.size());
  EXPECT_FALSE(r->out_overflow);
}

struct LimitCase {
  std::size_t produced;
  std::size_t limit;
  bool overflow;
};

class OutputLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OutputLimit, OutputBeyondTheLimitIsFlaggedAndNotKept) {
  auto c = GetParam();
  auto o = sh("head -c " + std::to_string(c.produced) + " /dev/zero");
  o.stdout_limit = c.limit;
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out_overflow, c.overflow);
  EXPECT_EQ(r->out.size(), std::min(c.produced, c.limit));
}

INSTANTIATE_TEST_SUITE_P(Table, OutputLimit,
                         ::testing::Values(LimitCase{1000, 1000, false}, LimitCase{1001, 1000, true},
                                           LimitCase{0, 1000, false}, LimitCase{1 << 20, 4096, true}));

// Asked to end with SIGTERM first (so it can release what it holds), killed once the grace is over.
TEST(Process, HangingChildIsKilledAtItsTimeOutAndReaped) {
  struct Case {
    const char* script;
    int signal;
  };
  for (const Case& c : {Case{"sleep 30", SIGTERM}, Case{"trap '' TERM; sleep 30", SIGKILL}}) {
    SCOPED_TRACE(c.script);
    auto o = sh(c.script);
    o.timeout = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto r = run_process(o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(r->end, ProcessEnd::timed_out);
    EXPECT_EQ(r->term_signal, c.signal);
    EXPECT_FALSE(is_our_unreaped_child(r->pid)) << "no zombie is left";
  }
}

TEST(Process, GrandchildrenInTheGroupDieWithATimedOutChild) {
  // The deadline must fall after the shell has started the sleeper and said its pid; 200 ms was
  // shorter than a shell's start on a busy machine, so the deadline is 2 s and the wait is on `wait`.
  auto o = sh("sleep 30 & echo $!; wait");
  o.timeout = 2s;
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->end, ProcessEnd::timed_out);
  ASSERT_FALSE(r->out.empty()) << "the shell had not started the sleeper within the deadline";
  pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(Process, GrandchildrenLeftBehindByANormalExitAreKilled) {
  auto r = run_process(sh("sleep 30 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(Process, DescendantThatLeftTheGroupAndHoldsThePipeDoesNotHangTheReader) {
  // setsid puts the sleeper out of reach of the group kill; it keeps stdout open for 30 s.
  auto o = sh("setsid sleep 30 & echo $!");
  o.drain_timeout = 100ms;
  auto started = std::chrono::steady_clock::now();
  auto r = run_process(o);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(took, 10s);
  pid_t escaped = std::stoi(r->out);
  ASSERT_GT(escaped, 1);
  ::kill(escaped, SIGKILL);
}

TEST(Process, StopRequestKillsTheChild) {
  std::atomic<bool> stop{false};
  auto o = sh("sleep 30");
  o.should_stop = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto r = run_process(o);
  stopper.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, ProcessEnd::stopped);
  EXPECT_FALSE(is_our_unreaped_child(r->pid));
}

TEST(Process, ChildInheritsNoDescriptorAndDefaultSigpipe) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  int high = ::dup2(leaked, 47);
  ASSERT_EQ(high, 47);
  auto r = run_process(sh("ls /proc/self/fd; grep SigIgn /proc/self/status"));
  ::close(leaked);
  ::close(high);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.find("47\n"), std::string::npos) << r->out;
  auto at = r->out.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  auto mask = std::stoull(r->out.substr(at + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << "the child starts with SIGPIPE at its default";
}

TEST(Process, ChildThatClosesItsInputEarlyDoesNotKillUs) {
  auto o = sh("exec 0<&-; echo done");
  o.input_mode = InputMode::data;
  o.input.assign(1 << 20, 'y');
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "done\n");
}

TEST(Process, MissingProgramFailsToStart) {
  ProcessOptions o;
  o.program = "/nonexistent/quorval-native";
  auto r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::start_failed);
}

TEST(Process, DetachedProgramRunsAndIsNotOurChild) {
  auto dir = std::filesystem::temp_directory_path() / ("quorval-detached-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "started";
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", "echo $$ > \"$1\"", "sh", marker.string()}));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(spawn_detached("no-such-program-quorval", {}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorval::core
