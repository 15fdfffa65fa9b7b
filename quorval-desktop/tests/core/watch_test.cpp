#include "core/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async_harness.h"
#include "core/clock.h"

namespace quorval::core {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::must_finish;

enum class Step { set_once_0, set_once_2, mark_ready, mark_lease_expired, mark_stopped };

struct StepCase {
  std::uint8_t before;
  Step step;
  std::uint8_t after;
  bool changed;
};

bool apply(StatusValue& v, Step s) {
  switch (s) {
    case Step::set_once_0:
      return watch_set_once(v, 0);
    case Step::set_once_2:
      return watch_set_once(v, 2);
    case Step::mark_ready:
      return watch_mark_ready(v);
    case Step::mark_lease_expired:
      return watch_mark_lease_expired(v);
    case Step::mark_stopped:
      return watch_mark_stopped(v);
  }
  return false;
}

class StatusValueSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(StatusValueSteps, ChangeOnlyFromTheirStartingValuesAndWakeOnlyThen) {
  const auto& c = GetParam();
  StatusValue v(c.before);
  auto watcher = v.watch();
  auto version = v.version();
  EXPECT_EQ(apply(v, c.step), c.changed);
  EXPECT_EQ(v.get(), c.after);
  EXPECT_EQ(watcher.has_changed(), c.changed);
  EXPECT_EQ(v.version(), c.changed ? version + 1 : version);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusValueSteps,
    ::testing::Values(StepCase{255, Step::set_once_2, 2, true}, StepCase{2, Step::set_once_0, 2, false},
                      StepCase{0, Step::set_once_2, 0, false}, StepCase{0, Step::mark_ready, 1, true},
                      StepCase{1, Step::mark_ready, 1, false}, StepCase{2, Step::mark_ready, 2, false},
                      StepCase{3, Step::mark_ready, 3, false}, StepCase{255, Step::mark_ready, 255, false},
                      StepCase{0, Step::mark_stopped, 2, true}, StepCase{1, Step::mark_stopped, 2, true},
                      StepCase{2, Step::mark_stopped, 2, false}, StepCase{3, Step::mark_stopped, 3, false},
                      StepCase{255, Step::mark_stopped, 255, false},
                      StepCase{0, Step::mark_lease_expired, 3, true},
                      StepCase{1, Step::mark_lease_expired, 3, true},
                      StepCase{2, Step::mark_lease_expired, 2, false},
                      StepCase{3, Step::mark_lease_expired, 3, false},
                      StepCase{255, Step::mark_lease_expired, 255, false}));

TEST(StatusValue, StoppedSessionNeverBecomesReadyAgain) {
  StatusValue run_state(0);
  EXPECT_TRUE(watch_mark_stopped(run_state));
  EXPECT_FALSE(watch_mark_lease_expired(run_state));
  EXPECT_FALSE(watch_mark_ready(run_state));
  EXPECT_EQ(run_state.get(), 2);
}

TEST(StatusValue, StoreWakesWatchersOnlyWhenTheValueChanges) {
  StatusValue v(1);
  auto w = v.watch();
  EXPECT_FALSE(v.store(1));
  EXPECT_FALSE(w.has_changed());
  EXPECT_TRUE(v.store(0));
  EXPECT_TRUE(w.has_changed());
}

TEST(WatchCounter, BumpAlwaysWakesEvenTwiceInARow) {
  WatchCounter generation;
  auto w = generation.watch();
  EXPECT_TRUE(watch_bump_counter(generation));
  EXPECT_TRUE(w.has_changed());
  EXPECT_EQ(w.read(), 1u);
  EXPECT_FALSE(w.has_changed());
  EXPECT_TRUE(watch_bump_counter(generation));
  EXPECT_TRUE(w.has_changed());
  EXPECT_EQ(generation.get(), 2u);
}

class WatchAsync : public ::testing::Test {
 protected:
  Runtime rt_{Runtime::Options{.worker_threads = 4, .blocking_threads = 2}};
  SystemClock clock_;
};

TEST_F(WatchAsync, WaitSetReturnsAtOnceWhenAlreadySet) {
  StatusValue lease(3);
  EXPECT_EQ(must_finish(rt_, lease.wait_set()), 3);
}

TEST_F(WatchAsync, WaitSetSleepsThroughStepsThatChangeNothingAndWakesOnTheSet) {
  StatusValue lease;
  auto waiting = rt_.spawn(lease.wait_set());
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(watch_mark_stopped(lease));  // 255: no change, no wake-up
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_TRUE(watch_set_once(lease, 2));
  auto r = waiting.join_blocking(testing::kDeadline);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
}

TEST_F(WatchAsync, ChangedReturnsTheNewValueAndCanBeRacedWithATimer) {
  WatchCounter c;
  auto w = c.watch();
  auto idle =
      must_finish(rt_, [](WatchCounter::Watcher& watcher, Clock& clock) -> asio::awaitable<std::size_t> {
        auto r = co_await (watcher.changed() || clock.sleep_for(5ms));
        co_return r.index();
      }(w, clock_));
  EXPECT_EQ(idle, 1u);
  watch_bump_counter(c);
  EXPECT_EQ(must_finish(rt_, w.changed()), 1u);
}

// The first writer wins and every watcher sees one whole change. Run under ThreadSanitizer too.
TEST_F(WatchAsync, ConcurrentSetOnceHasExactlyOneWinnerSeenByEveryWatcher) {
  for (int round = 0; round < 300; ++round) {
    StatusValue lease;
    std::vector<TaskHandle<std::uint8_t>> watchers;
    for (int i = 0; i < 3; ++i) watchers.push_back(rt_.spawn(lease.wait_set()));
    std::atomic<int> winners{0};
    std::vector<std::thread> writers;
    for (std::uint8_t v = 0; v < 4; ++v) {
      writers.emplace_back([&, v] {
        if (watch_set_once(lease, v)) winners.fetch_add(1);
      });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(winners.load(), 1);
    for (auto& w : watchers) {
      auto r = w.join_blocking(testing::kDeadline);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, lease.get());
    }
  }
}

}  // namespace
}  // namespace quorval::core
