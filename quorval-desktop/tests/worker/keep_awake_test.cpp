#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <thread>

#include "core/logging_capture.h"
#include "worker/keep_awake.h"

namespace quorval::worker {
namespace {

class RecordingInhibitor final : public SleepInhibitor {
 public:
  bool hold() override {
    std::lock_guard lock(mutex);
    ++holds;
    hold_thread = std::this_thread::get_id();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    held = succeed;
    return succeed;
  }
  void release() override {
    std::lock_guard lock(mutex);
    release_thread = std::this_thread::get_id();
    held = false;
  }
  std::string failure_text() const override { return "hold refused"; }

  std::mutex mutex;
  bool succeed = true;
  bool held = false;
  int holds = 0;
  std::string thread_name;
  std::thread::id hold_thread, release_thread;
};

TEST(KeepAwake, OnOnOffStartsOneThreadAndClearsTheHoldOnIt) {
  auto inhibitor = std::make_shared<RecordingInhibitor>();
  KeepAwakeSlot slot(inhibitor);
  slot.set_keep_awake(false);
  EXPECT_EQ(inhibitor->holds, 0);
  slot.set_keep_awake(true);
  slot.set_keep_awake(true);
  EXPECT_TRUE(slot.is_on());
  {
    std::lock_guard lock(inhibitor->mutex);
    EXPECT_EQ(inhibitor->holds, 1);
    EXPECT_TRUE(inhibitor->held);
    // The kernel keeps the first 15 bytes of a thread's name.
    EXPECT_EQ(inhibitor->thread_name, std::string(kKeepAwakeThreadName).substr(0, 15));
    EXPECT_NE(inhibitor->hold_thread, std::this_thread::get_id());
  }
  slot.set_keep_awake(false);
  // Off returns only after the thread released the hold.
  std::lock_guard lock(inhibitor->mutex);
  EXPECT_FALSE(inhibitor->held);
  EXPECT_EQ(inhibitor->release_thread, inhibitor->hold_thread);
  EXPECT_FALSE(slot.is_on());
}

TEST(KeepAwake, FailedHoldIsLoggedAndTriedAgain) {
  auto inhibitor = std::make_shared<RecordingInhibitor>();
  inhibitor->succeed = false;
  KeepAwakeSlot slot(inhibitor);
  core::LogCapture capture(kKeepAwakeLogTarget);
  slot.set_keep_awake(true);
  EXPECT_FALSE(slot.is_on());
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "keep-awake unavailable: hold refused");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  inhibitor->succeed = true;
  slot.set_keep_awake(true);
  EXPECT_TRUE(slot.is_on());
  EXPECT_EQ(inhibitor->holds, 2);
}

}  // namespace
}  // namespace quorval::worker
