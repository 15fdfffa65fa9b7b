#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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

class NotifyTest : public ::testing::Test {
 protected:
  Runtime rt_{Runtime::Options{.worker_threads = 4, .blocking_threads = 2}};
  SystemClock clock_;
};

TEST_F(NotifyTest, NotifyOneStoresOnePermitWhenNobodyWaits) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  auto first = n.register_waiter();
  auto second = n.register_waiter();
  EXPECT_TRUE(first.is_notified());
  EXPECT_FALSE(second.is_notified());
  must_finish(rt_, first.wait());
}

TEST_F(NotifyTest, NotifyWaitersWakesOnlyRegisteredWaitersAndStoresNothing) {
  Notify n;
  auto a = n.register_waiter();
  auto b = n.register_waiter();
  n.notify_waiters();
  auto late = n.register_waiter();
  EXPECT_TRUE(a.is_notified());
  EXPECT_TRUE(b.is_notified());
  EXPECT_FALSE(late.is_notified());
  must_finish(rt_, [&]() -> asio::awaitable<void> {
    co_await a.wait();
    co_await b.wait();
  }());
}

TEST_F(NotifyTest, RegisteredWaiterKeepsANotificationSentBeforeItWaits) {
  Notify n;
  bool condition = false;
  auto w = n.register_waiter();  // register, then look
  // The notifier changes the condition between the look and the wait.
  condition = true;
  n.notify_waiters();
  EXPECT_TRUE(condition);
  must_finish(rt_, w.wait());
}

TEST_F(NotifyTest, NotifyOneWakesTheOldestWaiter) {
  Notify n;
  auto first = n.register_waiter();
  auto second = n.register_waiter();
  n.notify_one();
  EXPECT_TRUE(first.is_notified());
  EXPECT_FALSE(second.is_notified());
}

TEST_F(NotifyTest, DroppedWaiterPassesAnUnusedWakeUpOn) {
  Notify n;
  auto second = [&] {
    auto first = n.register_waiter();
    auto next = n.register_waiter();
    n.notify_one();
    return next;
  }();  // `first` is dropped without waiting
  EXPECT_TRUE(second.is_notified());
  {
    auto dropped = n.register_waiter();
    n.notify_one();
  }
  EXPECT_TRUE(n.register_waiter().is_notified()) << "the wake-up became a stored permit";
}

TEST_F(NotifyTest, WaitLosingARaceLeavesNoRegistrationBehind) {
  Notify n;
  auto r = must_finish(rt_, [&]() -> asio::awaitable<std::size_t> {
    auto v = co_await (n.notified() || clock_.sleep_for(5ms));
    co_return v.index();
  }());
  EXPECT_EQ(r, 1u);
  n.notify_one();  // nobody waits any more, so this is stored
  EXPECT_TRUE(n.register_waiter().is_notified());
}

TEST_F(NotifyTest, WakesAWaiterSuspendedOnAnotherThread) {
  Notify n;
  auto task = rt_.spawn(n.notified());  // a member coroutine: `n` outlives it
  // Give the waiter time to register and suspend, then notify from this thread.
  std::this_thread::sleep_for(10ms);
  n.notify_waiters();
  n.notify_one();
  ASSERT_TRUE(task.join_blocking(testing::kDeadline));
}

// Many rounds of "check, then wait" against a concurrent "set, then notify": with register-before-look
// no round may hang. Run it under ThreadSanitizer too.
TEST_F(NotifyTest, RegisterBeforeLookNeverLosesAWakeUpUnderContention) {
  constexpr int kRounds = 3000;
  Notify n;
  std::atomic<int> published{0};
  auto body = [&]() -> asio::awaitable<int> {
    int seen = 0;
    while (seen < kRounds) {
      auto w = n.register_waiter();
      int now = published.load();
      if (now > seen) {
        seen = now;
        continue;
      }
      co_await w.wait();
    }
    co_return seen;
  };
  auto consumer = rt_.spawn(body());
  std::thread producer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      published.store(i);
      if (i % 2) {
        n.notify_waiters();
      } else {
        n.notify_one();
      }
    }
  });
  producer.join();
  auto r = consumer.join_blocking(30s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, kRounds);
}

TEST(PoisonLock, AHolderThatThrowsPoisonsTheLockWithTheAreaSentence) {
  PoisonLock<int> lock("operator state poisoned", 1);
  try {
    auto g = lock.lock();
    ASSERT_TRUE(g);
    **g = 2;
    throw std::runtime_error("holder failed half-way");
  } catch (const std::runtime_error&) {
  }
  auto again = lock.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "operator state poisoned");
  // A user that takes the state over as it was left still can.
  auto g = lock.lock_ignoring_poison();
  EXPECT_EQ(*g, 2);
}

TEST(PoisonLock, GuardPoisonMarksAHolderThatGaveUp) {
  PoisonLock<std::vector<int>> lock("device ledger poisoned");
  {
    auto g = lock.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(1);
  }
  EXPECT_FALSE(lock.is_poisoned());
  {
    auto g = lock.lock();
    ASSERT_TRUE(g);
    g->poison();
  }
  EXPECT_EQ(lock.lock().error(), "device ledger poisoned");
}

TEST(SetOnce, OnlyTheFirstSetWinsAcrossThreads) {
  for (int round = 0; round < 200; ++round) {
    SetOnce<int> cell;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (cell.set(i)) winners.fetch_add(1);
        ASSERT_TRUE(cell.get());
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    const int* first = cell.get();
    EXPECT_FALSE(cell.set(99));
    EXPECT_EQ(cell.get(), first);
    EXPECT_NE(*cell.get(), 99);
  }
}

class AsyncMutexTest : public NotifyTest {};

TEST_F(AsyncMutexTest, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex<int> m(5);
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 5);
  EXPECT_FALSE(m.try_lock());
  g.reset();
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  // One runtime thread: each task runs until it queues on the lock before the next one starts.
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  AsyncMutex<std::vector<int>> m;
  auto held = std::make_shared<std::optional<AsyncMutex<std::vector<int>>::Guard>>(m.try_lock());
  ASSERT_TRUE(*held);
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    // Coroutine arguments, not lambda captures: the closure is gone before the coroutine runs.
    tasks.push_back(rt.spawn([](AsyncMutex<std::vector<int>>& mutex, int id) -> asio::awaitable<void> {
      auto g = co_await mutex.lock();
      g->push_back(id);
    }(m, i)));
  }
  tasks.push_back(rt.spawn([](auto guard) -> asio::awaitable<void> {
    guard->reset();
    co_return;
  }(held)));
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking(testing::kDeadline));
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(AsyncMutexTest, HoldersAcrossAwaitsExcludeEachOther) {
  AsyncMutex<int> m(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto body = [&]() -> asio::awaitable<void> {
    for (int k = 0; k < 200; ++k) {
      auto g = co_await m.lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      co_await clock_.sleep_for(0ms);
      ++*g;
      inside.fetch_sub(1);
    }
  };
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt_.spawn(body()));
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking(30s));
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(**m.try_lock(), 8 * 200);
}

TEST_F(AsyncMutexTest, CancelledLockWaitDoesNotTakeTheLock) {
  AsyncMutex<> m;
  auto held = m.try_lock();
  auto r = must_finish(rt_, [&]() -> asio::awaitable<std::size_t> {
    auto v = co_await (m.lock() || clock_.sleep_for(5ms));
    co_return v.index();
  }());
  EXPECT_EQ(r, 1u);
  held.reset();
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace quorval::core
