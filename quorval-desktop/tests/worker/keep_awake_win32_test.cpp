// Keep-awake on Windows: the execution state set and cleared on the keep-awake thread, the one log
// line of a failed hold, and the system call itself under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/logging_capture.h"
#include "worker/keep_awake.h"

namespace quorval::worker {
namespace {

// What the fake system call saw: each state asked for, on which thread, under which thread name.
struct Call {
  unsigned long state;
  std::thread::id thread;
  std::wstring thread_name;
};
std::mutex g_mutex;
std::vector<Call> g_calls;       // guarded by g_mutex
unsigned long g_answer = 1;      // guarded by g_mutex: what the call returns (0: failure)

std::wstring this_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  wchar_t* name = nullptr;
  std::wstring kept;
  if (get && SUCCEEDED(get(::GetCurrentThread(), &name)) && name) {
    kept = name;
    ::LocalFree(name);
  }
  return kept;
}

unsigned long recording_set_state(unsigned long state) {
  const std::wstring kept = this_thread_name();
  std::lock_guard lock(g_mutex);
  g_calls.push_back({state, std::this_thread::get_id(), kept});
  return g_answer;
}

std::vector<Call> take_calls() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_calls, {});
}

TEST(WindowsKeepAwake, OnOnOffSetsAndClearsTheSystemRequirementOnOneThreadOfItsOwn) {
  take_calls();
  KeepAwakeSlot slot(make_execution_state_inhibitor(recording_set_state));
  slot.set_keep_awake(false);
  EXPECT_TRUE(take_calls().empty());
  slot.set_keep_awake(true);
  slot.set_keep_awake(true);
  EXPECT_TRUE(slot.is_on());
  auto held = take_calls();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].state, 0x80000001ul);
  EXPECT_EQ(held[0].thread_name, L"quorval-keep-awake");
  EXPECT_NE(held[0].thread, std::this_thread::get_id());
  slot.set_keep_awake(false);
  // Off returns only once the thread cleared its state.
  auto cleared = take_calls();
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].state, 0x80000000ul);
  EXPECT_EQ(cleared[0].thread, held[0].thread);
  EXPECT_FALSE(slot.is_on());
}

TEST(WindowsKeepAwake, AFailedCallIsLoggedOnceKeepsNoThreadAndTheNextOnTriesAgain) {
  take_calls();
  {
    std::lock_guard lock(g_mutex);
    g_answer = 0;
  }
  KeepAwakeSlot slot(make_execution_state_inhibitor(recording_set_state));
  core::LogCapture capture(kKeepAwakeLogTarget);
  slot.set_keep_awake(true);
  EXPECT_FALSE(slot.is_on());
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "quorval_desktop_lib::worker::keep_awake");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message, "keep-awake unavailable: SetThreadExecutionState failed");
  // Nothing was held, so nothing is cleared.
  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].state, 0x80000001ul);
  {
    std::lock_guard lock(g_mutex);
    g_answer = 1;
  }
  slot.set_keep_awake(true);
  EXPECT_TRUE(slot.is_on());
  EXPECT_EQ(take_calls().size(), 1u);
}

// The real call. Wine keeps one execution state for the whole process, so the test thread can read
// what the keep-awake thread set: a call with 0 (not continuous) changes a continuous state not at
// all and answers it. (On Windows the state is the calling thread's own; there this reads the test
// thread's.)
TEST(WindowsKeepAwake, UnderWineTheSystemStateIsHeldWhileOnAndClearedAfter) {
  auto read_state = [] { return static_cast<unsigned long>(::SetThreadExecutionState(0)); };
  KeepAwakeSlot slot(make_execution_state_inhibitor());
  core::LogCapture capture(kKeepAwakeLogTarget);
  slot.set_keep_awake(true);
  ASSERT_TRUE(slot.is_on());
  EXPECT_EQ(read_state(), 0x80000001ul);
  slot.set_keep_awake(false);
  EXPECT_EQ(read_state(), 0x80000000ul);
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace quorval::worker
