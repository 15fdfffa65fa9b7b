#include "core/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "async_harness.h"
#include "core/clock.h"
#include "core/run_on.h"
#include "core/sync.h"

namespace quorval::core {
namespace {

using namespace std::chrono_literals;
using testing::must_finish;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt_{Runtime::Options{.worker_threads = 4, .blocking_threads = 2}};
};

TEST_F(RuntimeTest, JoinGivesTheTaskValueAndTheHandleReportsFinished) {
  auto task = rt_.spawn([]() -> asio::awaitable<int> { co_return 42; }());
  auto r = task.join_blocking(testing::kDeadline);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(task.join_blocking(testing::kDeadline).error().kind, TaskError::Kind::taken);
}

TEST_F(RuntimeTest, ATaskThatThrowsEndsAsAnErrorValue) {
  auto task = rt_.spawn([]() -> asio::awaitable<int> {
    throw std::runtime_error("ledger row missing");
    co_return 0;
  }());
  auto r = task.join_blocking(testing::kDeadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TaskError::Kind::failed);
  EXPECT_EQ(r.error().message, "ledger row missing");
}

TEST_F(RuntimeTest, AbortStopsATaskWaitingForeverAndIsSafeToRepeat) {
  Notify never;
  auto task = rt_.spawn(never.notified());
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  task.abort();
  auto r = task.join_blocking(testing::kDeadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TaskError::Kind::aborted);
  EXPECT_TRUE(task.is_finished());
  task.abort();  // after the end: nothing happens
}

TEST_F(RuntimeTest, AwaitableJoinWaitsForAnotherTask) {
  auto inner = std::make_shared<TaskHandle<int>>(rt_.spawn([](Clock& c) -> asio::awaitable<int> {
    co_await c.sleep_for(2ms);
    co_return 7;
  }(rt_.clock())));
  auto outer = must_finish(rt_, [](std::shared_ptr<TaskHandle<int>> h) -> asio::awaitable<int> {
    auto r = co_await h->join();
    co_return r ? *r : -1;
  }(inner));
  EXPECT_EQ(outer, 7);
}

TEST_F(RuntimeTest, BlockingJobsReturnValuesAndThrowingJobsBecomeErrors) {
  auto ok = must_finish(rt_, run_blocking(rt_.blocking(), [] { return std::string("read"); }));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "read");
  auto bad = must_finish(rt_, run_blocking(rt_.blocking(), []() -> int { throw 17; }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, TaskError::Kind::failed);
  EXPECT_EQ(bad.error().message, "task ended abnormally");
}

TEST_F(RuntimeTest, AbortedBlockingJobThatHasNotStartedNeverRuns) {
  Runtime one(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  std::atomic<bool> release{false};
  std::atomic<bool> second_ran{false};
  auto first = one.spawn_blocking([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  auto second = one.spawn_blocking([&] { second_ran = true; });
  second.abort();
  release = true;
  ASSERT_TRUE(first.join_blocking(testing::kDeadline));
  auto r = second.join_blocking(testing::kDeadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TaskError::Kind::aborted);
  EXPECT_FALSE(second_ran.load());
}

// A lane keeps its jobs in order, one at a time, while the pool's other threads stay free for
// other work: a held job of the lane delays its lane only.
TEST(BlockingLaneOrder, JobsRunOneAtATimeInOrderWhileOtherPoolJobsRun) {
  BlockingPool pool(4);
  auto& lane = pool.lane("audio");
  EXPECT_EQ(&lane, &pool.lane("audio"));
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  int inside = 0;                 // guarded by mutex: lane jobs running now
  bool overlapped = false;        // guarded by mutex
  std::promise<void> release;
  auto released = release.get_future().share();
  auto job = [&](std::string name, bool hold) {
    return [&, name, hold] {
      {
        std::lock_guard lock(mutex);
        overlapped = overlapped || inside > 0;
        ++inside;
        seen.push_back(name);
      }
      if (hold) released.wait();
      std::lock_guard lock(mutex);
      --inside;
    };
  };
  auto first = lane.spawn(job("start", true));
  auto second = lane.spawn(job("stop", false));
  auto third = lane.spawn(job("start again", false));
  // Answered while the lane's first job is still held.
  auto other = pool.spawn([] { return 7; });
  auto o = other.join_blocking(testing::kDeadline);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, 7);
  EXPECT_FALSE(second.is_finished());
  release.set_value();
  ASSERT_TRUE(first.join_blocking(testing::kDeadline));
  ASSERT_TRUE(second.join_blocking(testing::kDeadline));
  ASSERT_TRUE(third.join_blocking(testing::kDeadline));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop", "start again"}));
  EXPECT_FALSE(overlapped);
}

TEST(BlockingLaneOrder, JobsStillQueuedWhenThePoolStopsAnswerAbortedWithoutRunning) {
  auto pool = std::make_shared<BlockingPool>(2);
  auto& lane = pool->lane("journal");
  std::atomic<bool> second_ran{false};
  std::promise<void> queued;
  auto first = lane.spawn([&, p = pool.get()] {
    queued.get_future().wait();
    p->shutdown();  // from inside a job of its own: returns at once, the joins happen elsewhere
  });
  auto second = lane.spawn([&] { second_ran = true; });
  queued.set_value();
  ASSERT_TRUE(first.join_blocking(testing::kDeadline));
  auto r = second.join_blocking(testing::kDeadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TaskError::Kind::aborted);
  EXPECT_FALSE(second_ran.load());
}

TEST_F(RuntimeTest, BlockOnGivesUpAtItsTimeOutAndAbortsTheTask) {
  Notify never;
  auto r = rt_.block_on(never.notified(), 20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TaskError::Kind::timed_out);
}

using Strand = asio::strand<asio::any_io_executor>;

// Waits on `strand` until cancelled; says where it ran and whether the cancellation reached it.
asio::awaitable<bool> wait_on_strand(Strand strand, std::shared_ptr<std::atomic<bool>> on_strand) {
  on_strand->store(strand.running_in_this_thread());
  asio::steady_timer timer(strand, std::chrono::steady_clock::time_point::max());
  boost::system::error_code ec;
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  co_return ec == asio::error::operation_aborted;
}

TEST_F(RuntimeTest, RunOnRunsTheWorkOnItsStrandAndAnAbortReachesItThere) {
  Strand strand = asio::make_strand(rt_.executor());
  auto on_strand = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto task = rt_.spawn([](Strand s, std::shared_ptr<std::atomic<bool>> where,
                           std::shared_ptr<std::atomic<bool>> seen) -> asio::awaitable<void> {
    auto op = run_on(s, wait_on_strand(s, where));
    seen->store(co_await std::move(op));
  }(strand, on_strand, cancelled));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  auto r = task.join_blocking(testing::kDeadline);
  EXPECT_TRUE(on_strand->load());
  // The work saw the cancellation and ended; the caller, resumed, was aborted at its next await or
  // ended with the work's answer.
  EXPECT_TRUE(r || r.error().kind == TaskError::Kind::aborted);
  EXPECT_TRUE(cancelled->load());
}

// Work on another strand that ends by itself in the same instant as its caller is aborted: the
// cancellation's hand-over to the other strand must not outlive the wait it was meant for.
TEST_F(RuntimeTest, RunOnSurvivesAnAbortCrossingTheWorksOwnEnd) {
  Strand strand = asio::make_strand(rt_.executor());
  for (int i = 0; i < 2000; ++i) {
    auto task = rt_.spawn([](Strand s, int hops) -> asio::awaitable<int> {
      auto work = [](Strand st, int n) -> asio::awaitable<int> {
        for (int k = 0; k < n; ++k) co_await asio::post(st, asio::use_awaitable);
        co_return n;
      };
      auto op = run_on(s, work(s, hops));
      int n = co_await std::move(op);
      // The caller goes on awaiting, so a late hand-over would find its slot reused or gone.
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      co_return n;
    }(strand, i % 4));
    if (i % 3 != 0) std::this_thread::yield();
    task.abort();
    auto r = task.join_blocking(testing::kDeadline);
    ASSERT_TRUE(r || r.error().kind == TaskError::Kind::aborted) << i << ": " << r.error().message;
  }
}

bool comes_true(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + testing::kDeadline;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return done();
}

// The owner of a runtime may let go of it last inside one of its own tasks (an application handle
// that a task of the application's runtime held). The runtime then ends from that thread, which it
// cannot join, and a task it leaves asleep still unwinds and goes before its clock.
// State objects hold task handles and may be dropped after the runtime at exit.
TEST(RuntimeEnd, AHandleOfATaskStillWaitingOutlivesItsRuntime) {
  TaskHandle<void> kept;
  Notify never;
  {
    Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
    kept = rt.spawn(never.notified());
    std::this_thread::sleep_for(5ms);
  }
  kept.abort();
  kept = TaskHandle<void>();
}

TEST(RuntimeOwnThread, LastReferenceDroppedInsideItsOwnTaskEndsTheRuntime) {
  auto clock = std::make_shared<ManualClock>();
  std::weak_ptr<Clock> clock_alive = clock;
  auto rt = std::make_shared<Runtime>(
      Runtime::Options{.worker_threads = 2, .blocking_threads = 1, .clock = std::move(clock)});
  std::weak_ptr<Runtime> rt_alive = rt;
  rt->spawn(rt->clock().sleep_for(1h));
  rt->spawn([](std::shared_ptr<Runtime> self) -> asio::awaitable<void> {
    auto until = std::chrono::steady_clock::now() + testing::kDeadline;
    while (self.use_count() > 1 && std::chrono::steady_clock::now() < until) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    self.reset();
  }(rt));
  rt.reset();
  EXPECT_TRUE(comes_true([&] { return rt_alive.expired(); }));
  // The clock goes with the last of the runtime's threads, after the frames that sleep on it.
  EXPECT_TRUE(comes_true([&] { return clock_alive.expired(); }));
}

TEST(RuntimeOwnThread, LastReferenceDroppedInsideItsOwnBlockingJobEndsThePool) {
  auto pool = std::make_shared<BlockingPool>(2);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> job_alive = token;
  pool->spawn([self = pool, token = std::move(token)]() mutable {
    auto until = std::chrono::steady_clock::now() + testing::kDeadline;
    while (self.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    self.reset();
  });
  pool.reset();
  EXPECT_TRUE(comes_true([&] { return job_alive.expired(); }));
}

struct ThreadReading {
  long switches = 0;  // context switches so far: a thread that blocks and is woken counts one
  bool asleep = false;
};

// Each of this process's threads named `prefix`..., by thread id.
std::map<int, ThreadReading> threads_named(std::string_view prefix) {
  std::map<int, ThreadReading> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix)) continue;
    ThreadReading r;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) r.asleep = line.find("(sleeping)") != std::string::npos;
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        r.switches += std::stol(line.substr(line.find(':') + 1));
    }
    out[std::stoi(task.path().filename().string())] = r;
  }
  return out;
}

// The threads' readings once every one of them is blocked: a thread still on its way to sleep would
// count its going to sleep as a switch in the window that follows.
std::map<int, ThreadReading> once_all_asleep(std::string_view prefix) {
  auto until = std::chrono::steady_clock::now() + testing::kDeadline;
  for (;;) {
    auto now = threads_named(prefix);
    bool all = std::ranges::all_of(now, [](const auto& t) { return t.second.asleep; });
    if (all || std::chrono::steady_clock::now() >= until) return now;
    std::this_thread::sleep_for(1ms);
  }
}

// An idle program's periodic duties are tasks asleep on timers: each tick must wake the thread that
// runs the task and leave the others asleep (on a context shared by all threads, every tick woke a
// second thread to wait for events, and each wake-up of a waiter one more).
TEST(RuntimeThreads, ATaskOnATimerWakesOnlyItsOwnThread) {
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  // Every thread has started and is asleep once each has run one task.
  for (int i = 0; i < 4; ++i) must_finish(rt, []() -> asio::awaitable<void> { co_return; }());
  auto before = once_all_asleep(kRuntimeThreadName);
  ASSERT_EQ(before.size(), 4u);
  must_finish(rt, [](Clock& clock) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) co_await clock.sleep_for(2ms);
  }(rt.clock()));
  auto after = once_all_asleep(kRuntimeThreadName);
  int woken = 0;
  for (const auto& [tid, r] : after) woken += r.switches != before[tid].switches;
  EXPECT_EQ(woken, 1);
}

// With a context per thread, a handler left in one context when the runtime ends may hold a timer of
// another: every context's handlers go before any context does, whichever is destroyed first.
TEST(RuntimeEnd, AHandlerLeftInOneThreadsContextMayHoldATimerOfAnother) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  auto first = rt->executor();
  auto second = rt->executor();
  rt->shutdown();
  // Queued after the threads left: these handlers never run and go with their contexts.
  asio::post(first, [timer = std::make_shared<asio::steady_timer>(second, 1h)] {});
  asio::post(second, [timer = std::make_shared<asio::steady_timer>(first, 1h)] {});
  rt.reset();
}

TEST(ManualClock, SleepsWakeOnlyWhenTimeIsAdvancedPastTheirDeadline) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1, .clock = clock});
  auto start = clock->now();
  auto task = rt.spawn([](Clock& c) -> asio::awaitable<Duration> {
    auto t0 = c.now();
    co_await c.sleep_for(30s);
    co_return c.now() - t0;
  }(rt.clock()));
  ASSERT_TRUE(clock->wait_for_sleepers(1, testing::kDeadline));
  clock->advance(29s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(task.is_finished());
  clock->advance(1s);
  auto r = task.join_blocking(testing::kDeadline);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Duration(30s));
  EXPECT_EQ(clock->now() - start, Duration(30s));
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, WithTimeoutReportsElapsedAndCancelsTheOperation) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1, .clock = clock});
  Notify never;
  auto task = rt.spawn([](Clock& c, Notify& n) -> asio::awaitable<bool> {
    auto r = co_await with_timeout(c, 15s, n.notified());
    co_return r.has_value();
  }(*clock, never));
  ASSERT_TRUE(clock->wait_for_sleepers(1, testing::kDeadline));
  clock->advance(15s);
  auto r = task.join_blocking(testing::kDeadline);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  never.notify_one();  // the cancelled wait left no registration: the wake-up is stored
  EXPECT_TRUE(never.register_waiter().is_notified());
}

TEST(ScaledClock, ShrinksThirtySecondsToThirtyMilliseconds) {
  auto clock = std::make_shared<ScaledClock>(1000.0);
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1, .clock = clock});
  auto slept = must_finish(rt, [](Clock& c) -> asio::awaitable<Duration> {
    auto t0 = c.now();
    co_await c.sleep_for(30s);
    co_return c.now() - t0;
  }(*clock));
  EXPECT_GE(slept, Duration(30s));
}

}  // namespace
}  // namespace quorval::core
