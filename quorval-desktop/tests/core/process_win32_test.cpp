// Child processes on Windows under Wine, through the contract the native helper's transport stands
// on: the request in and the reply out through pipes, the output limit, the time-out and the stop,
// and the job that ends the child's own children with it and the child with this program.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/process.h"
#include "core/windows_process.h"
#include "support/windows/temp_folder.h"

namespace quorval::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path here() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

fs::path child_program() {
  return here() / QUORVAL_PROCESS_CHILD;
}

ProcessOptions child(std::vector<std::string> args) {
  ProcessOptions o;
  o.program = child_program();
  o.args = std::move(args);
  o.timeout = 20s;
  return o;
}

bool process_running(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

// Waits until the process has ended, at most `deadline`.
bool ends_within(DWORD pid, std::chrono::milliseconds deadline) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(deadline.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

std::optional<DWORD> read_pid(const fs::path& file, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    DWORD pid = 0;
    if (in >> pid && pid != 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(WindowsProcess, TheRequestGoesInWholeAndTheReplyComesOutWhole) {
  auto o = child({"echo"});
  o.input_mode = InputMode::data;
  // More than a pipe holds at once, so the writer and the reader must run side by side.
  o.input = std::string(1 << 20, 'r') + "{\"ok\":true}";
  o.stdout_limit = 4 << 20;
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, ProcessEnd::exited);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, o.input);
  EXPECT_FALSE(r->out_overflow);

  // No input at all: the child sees the end of its input at once.
  o.input.clear();
  r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "");
  o.input_mode = InputMode::null;
  r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
}

TEST(WindowsProcess, ExitCodeStreamsEnvironmentAndWorkingFolderAreTheChildsAsAsked) {
  auto r = run_process(child({"exit", "7"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 7);

  auto streams = child({"streams"});
  r = run_process(streams);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "");  // discarded
  streams.stderr_mode = OutputMode::capture;
  r = run_process(streams);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->err, "err");

  ::SetEnvironmentVariableW(L"QUORVAL_PARENT_ONLY", L"kept");
  auto env = child({"env", "QUORVAL_SCENARIO"});
  env.env = {{"QUORVAL_SCENARIO", "scénario ä"}};
  r = run_process(env);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "scénario ä");
  env.args = {"env", "QUORVAL_PARENT_ONLY"};
  r = run_process(env);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "kept");

  test::TempFolder folder(L"work dir");
  auto cwd = child({"cwd"});
  cwd.working_dir = folder.path();
  r = run_process(cwd);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fs::path(r->out), folder.path());
}

TEST(WindowsProcess, OutputPastTheLimitIsCutThereAndTheChildFindsItsPipeClosed) {
  auto o = child({"flood"});
  o.stdout_limit = 4194304;
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->out_overflow);
  EXPECT_EQ(r->out.size(), 4194304u);
  // Its writes failed once the pipe was closed: it ended by itself, long before the time-out.
  EXPECT_EQ(r->end, ProcessEnd::exited);
  EXPECT_EQ(r->exit_code, 3);
}

TEST(WindowsProcess, ATimeOutOrAStopEndsTheChildAndEverythingItStarted) {
  test::TempFolder folder;
  for (bool stop : {false, true}) {
    const fs::path pidfile = folder.path() / (stop ? L"stop.pid" : L"timeout.pid");
    auto o = child({"pid-sleep", pidfile.string()});
    std::atomic<bool> asked{false};
    if (stop) {
      o.should_stop = [&] {
        if (!fs::exists(pidfile)) return false;
        asked = true;
        return true;
      };
    } else {
      o.timeout = 1500ms;
    }
    const auto began = std::chrono::steady_clock::now();
    auto r = run_process(o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->end, stop ? ProcessEnd::stopped : ProcessEnd::timed_out);
    EXPECT_FALSE(r->exit_code);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    auto pid = read_pid(pidfile, 1s);
    ASSERT_TRUE(pid);
    EXPECT_FALSE(process_running(*pid));
  }

  // A child that exits and leaves a child of its own behind: that one ends with the call too.
  const fs::path grandchild = folder.path() / L"grandchild.pid";
  auto r = run_process(child({"grandchild", grandchild.string()}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  auto pid = read_pid(grandchild, 1s);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(ends_within(*pid, 5s));
}

TEST(WindowsProcess, AProgramThatCannotBeStartedIsAStartFailure) {
  ProcessOptions missing;
  missing.program = here() / L"no-such-helper.exe";
  auto failed = run_process(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProcessError::Kind::start_failed);
  missing.program = L"no-such-helper";
  failed = run_process(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProcessError::Kind::start_failed);
}

// The parent half of the next test: started as a program of its own, it runs a child that writes its
// process id and sleeps, and is then killed from outside.
TEST(WindowsProcess, DISABLED_ParentKilledWhileItsChildRuns) {
  const char* pidfile = std::getenv("QUORVAL_CHILD_PIDFILE");
  ASSERT_NE(pidfile, nullptr);
  auto o = child({"pid-sleep", pidfile});
  o.timeout = 120s;
  (void)run_process(o);
}

TEST(WindowsProcess, TheChildEndsWithTheProgramHoweverTheProgramEnds) {
  test::TempFolder folder;
  const fs::path pidfile = folder.path() / L"orphan.pid";
  ::SetEnvironmentVariableW(L"QUORVAL_CHILD_PIDFILE", pidfile.c_str());
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  windows::StartRequest parent;
  parent.program = fs::path(std::wstring(self, n));
  parent.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=WindowsProcess.DISABLED_ParentKilledWhileItsChildRuns"};
  auto started = windows::start_process(parent);
  ASSERT_TRUE(started) << started.error().message;
  auto pid = read_pid(pidfile, 20s);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_running(*pid));
  // As hard an end as there is: no code of the parent runs after this.
  ASSERT_TRUE(::TerminateProcess(started->process, 9));
  ::WaitForSingleObject(started->process, 5000);
  ::CloseHandle(started->process);
  EXPECT_TRUE(ends_within(*pid, 5s));
}

}  // namespace
}  // namespace quorval::core
