#pragma once

// The asynchronous runtime: threads each running an io_context of their own, on which coroutine tasks
// run, a separate blocking pool, task handles, and the reader-task pattern for sockets.
//
// Ownership: the Runtime owns its threads, their io_contexts and its blocking pool; shutdown() (also
// run by the destructor) stops and joins them. Each of those threads also holds the io_contexts it
// serves, so the last owner may let go on one of them (a task that held the last handle of the object
// owning the runtime): that thread is detached rather than joined, and the io_contexts and the clock
// end with it once it has left its context. A task stays on the thread whose context it was spawned
// on (the runtime hands its threads out in turn), and runs on a strand of its own, so one task never
// runs on two threads at once while tasks of different threads run side by side; an idle task's
// timer wakes its own thread only. A task that blocks its thread holds up the other tasks of that
// thread, so whatever blocks goes to the blocking pool. A task's result, its finished flag and its
// wait queue live in a shared state guarded by that state's mutex.
//
// Nothing a task or a blocking job throws leaves it: it becomes a TaskError value for the joiner.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/channel.h"
#include "core/clock.h"
#include "core/sync.h"

namespace quorval::core {

// The names the runtime's threads carry: kRuntimeThreadName-0, -1 ... for the task threads,
// kBlockingThreadName for every thread of the blocking pool.
inline constexpr std::string_view kRuntimeThreadName = "quorval-rt";
inline constexpr std::string_view kBlockingThreadName = "quorval-pool";

struct TaskError {
  enum class Kind {
    aborted,    // abort() took effect
    failed,     // the task or job threw; `message` holds what it said
    timed_out,  // a blocking wait for the task gave up (the task was aborted)
    taken,      // the result was already taken by an earlier join
  };
  Kind kind;
  std::string message;
};

namespace detail {

std::string describe_exception(std::exception_ptr e);

template <class T>
struct TaskState {
  std::shared_ptr<WaitCore> core = std::make_shared<WaitCore>();
  std::condition_variable done_cv;                    // signalled under core->mutex when result is set
  std::optional<std::expected<T, TaskError>> result;  // guarded by core->mutex
  bool taken = false;                                 // guarded by core->mutex
  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};
  std::function<void()> aborter;  // fixed before the handle is handed out

  void finish(std::expected<T, TaskError> r) {
    {
      std::lock_guard lock(core->mutex);
      if (result) return;
      result.emplace(std::move(r));
      finished.store(true);
      core->wake_locked();
    }
    done_cv.notify_all();
  }
  std::expected<T, TaskError> take_locked() {
    if (taken) return std::unexpected(TaskError{TaskError::Kind::taken, "task result already taken"});
    taken = true;
    return std::move(*result);
  }
};

// Named threads that serve io_contexts, in one of two layouts:
//  - shared: one context that every thread runs, so a job goes to whichever thread is free (the
//    blocking pool, whose jobs block);
//  - per thread: each thread runs a context of its own, and what is handed to a context stays on its
//    thread (the runtime's tasks). A timer or a wake-up of a task wakes that one thread: on a context
//    run by several threads every handler that runs while another is queued wakes a second thread
//    (the reactor's own turn counts as one), so one tick of an idle timer woke most of them.
// Each thread holds the contexts and `keep` (what the handlers left in them may still touch as they
// are destroyed), so the contexts outlive every thread that serves them. stop() called on one of
// those threads cannot join it: the rest of the stop is handed to a thread of its own, which joins
// them all and ends the contexts last.
class ServedContext {
 public:
  enum class Layout { shared, per_thread };
  // Threads are named `name` (shared) or `name`-0, -1 ... (per thread); at most 15 characters show.
  ServedContext(std::size_t threads, Layout layout, std::string name, std::shared_ptr<void> keep);
  ServedContext(const ServedContext&) = delete;
  ServedContext& operator=(const ServedContext&) = delete;
  ~ServedContext();

  // Shared: the context. Per thread: the contexts in turn, so tasks spread over the threads.
  asio::io_context& io();
  // Runs `drain` while the threads still serve, then stops the contexts, joins the threads and runs
  // `after`. Once; handlers already running finish, the others are destroyed with the contexts. On
  // one of its own threads this returns at once and the steps run on a thread of their own.
  void stop(std::function<void()> drain = {}, std::function<void()> after = {});

 private:
  struct Shared;
  bool on_own_thread() const;

  std::shared_ptr<Shared> shared_;
  std::atomic<std::size_t> next_{0};  // the context io() hands out next (per thread)
  std::vector<std::thread> threads_;  // fixed after construction until stop() takes them
  std::once_flag stopped_;
};

}  // namespace detail

// A handle to a spawned task or blocking job. Dropping it detaches the task (it keeps running).
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  // Asks the task to stop at its next await (a blocking job: only if it has not started). Safe to
  // call from any thread, any number of times, also after the task finished.
  void abort() {
    if (!state_) return;
    state_->abort_requested.store(true);
    if (state_->aborter) state_->aborter();
  }
  bool is_finished() const { return state_ && state_->finished.load(); }
  bool valid() const { return state_ != nullptr; }

  // The task's result; call once. Cancellable (cancelling the join does not abort the task).
  asio::awaitable<std::expected<T, TaskError>> join() {
    auto state = state_;
    co_await state->core->wait_until([s = state.get()] { return s->result.has_value(); });
    std::lock_guard lock(state->core->mutex);
    co_return state->take_locked();
  }
  // For threads outside the runtime (tests, the window thread at exit). Never call it from a task.
  std::expected<T, TaskError> join_blocking(std::chrono::milliseconds timeout) {
    if (!state_) return std::unexpected(TaskError{TaskError::Kind::taken, "no task behind this handle"});
    std::unique_lock lock(state_->core->mutex);
    if (!state_->done_cv.wait_for(lock, timeout, [&] { return state_->result.has_value(); })) {
      return std::unexpected(TaskError{TaskError::Kind::timed_out, "task did not finish in time"});
    }
    return state_->take_locked();
  }

 private:
  friend class Runtime;
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

// `keep` lives as long as the coroutine frame, which the io_context destroys before itself.
template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state,
                               std::shared_ptr<const void> keep) {
  (void)keep;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish(std::expected<void, TaskError>{});
    } else {
      state->finish(co_await std::move(task));
    }
  } catch (...) {
    auto e = std::current_exception();
    if (state->abort_requested.load()) {
      state->finish(std::unexpected(TaskError{TaskError::Kind::aborted, "task aborted"}));
    } else {
      state->finish(std::unexpected(TaskError{TaskError::Kind::failed, describe_exception(e)}));
    }
  }
}

// Runs a blocking job and hands its result, or what it threw, to its task.
template <class R, class F>
void run_job(TaskState<R>& state, F& job) {
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      state.finish(std::expected<void, TaskError>{});
    } else {
      state.finish(job());
    }
  } catch (...) {
    state.finish(
        std::unexpected(TaskError{TaskError::Kind::failed, describe_exception(std::current_exception())}));
  }
}

}  // namespace detail

// Spawns `task` on a strand of `ex`.
template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto strand = asio::make_strand(ex);
  auto state = std::make_shared<detail::TaskState<T>>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::weak_ptr<detail::TaskState<T>> weak = state;
  // A strand must not outlive its io_context, and a handle may be dropped after the runtime is
  // gone: the handle reaches the strand only through the task's own frame.
  auto owned_strand = std::make_shared<decltype(strand)>(strand);
  std::weak_ptr<decltype(strand)> weak_strand = owned_strand;
  // The signal is only touched on the task's strand, and only while the task has not finished.
  state->aborter = [weak_strand, signal, weak] {
    auto on = weak_strand.lock();
    if (!on) return;
    asio::post(*on, [signal, weak] {
      auto s = weak.lock();
      if (s && !s->finished.load()) signal->emit(asio::cancellation_type::terminal);
    });
  };
  asio::co_spawn(
      strand, detail::run_task<T>(std::move(task), state, std::move(owned_strand)),
      asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) { signal->slot().clear(); }));
  return TaskHandle<T>(std::move(state));
}

class BlockingPool;

// A lane of the blocking pool: its jobs run one at a time on the pool's threads, in the order they
// were handed in, for work whose order matters (a stop handed in after a start acts after it). Made
// and owned by its pool (BlockingPool::lane). A job the pool drops at its shutdown answers aborted.
class BlockingLane {
 public:
  template <class F>
  auto spawn(F job) -> TaskHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>();
    state->aborter = [] {};
    // Finishing is once only: the guard answers "aborted" for a job dropped before it ran, and is
    // silent after the job set its result.
    auto dropped = std::shared_ptr<void>(nullptr, [state](void*) {
      state->finish(std::unexpected(TaskError{TaskError::Kind::aborted, "task aborted"}));
    });
    push([state, dropped = std::move(dropped), job = std::move(job)](bool run) mutable {
      if (!run || state->abort_requested.load()) return;
      detail::run_job(*state, job);
    });
    return TaskHandle<R>(std::move(state));
  }

 private:
  friend class BlockingPool;
  struct Queue {
    std::mutex mutex;
    std::vector<std::move_only_function<void(bool)>> items;  // guarded by mutex; oldest first
    bool draining = false;  // guarded by mutex: a drain job is queued or runs
  };
  explicit BlockingLane(BlockingPool& pool) : pool_(pool) {}
  void push(std::move_only_function<void(bool)> item);

  BlockingPool& pool_;                                        // the owner; outlives the lane
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();  // shared with its drain job
};

// The blocking pool: threads on which work that blocks (files, the credential store, child
// processes, dialogs) runs, away from the runtime's threads.
class BlockingPool {
 public:
  // Its threads are all named `name`.
  explicit BlockingPool(std::size_t threads, std::string name = std::string(kBlockingThreadName));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  template <class F>
  auto spawn(F job) -> TaskHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>();
    state->aborter = [] {};
    asio::post(served_.io(), [state, job = std::move(job)]() mutable {
      if (state->abort_requested.load()) {
        state->finish(std::unexpected(TaskError{TaskError::Kind::aborted, "task aborted"}));
        return;
      }
      detail::run_job(*state, job);
    });
    return TaskHandle<R>(std::move(state));
  }

  // The lane of this name, made on first use; it lives as long as the pool.
  BlockingLane& lane(std::string_view name);

  // Waits for running jobs; jobs not yet started are dropped. Inside a job of its own (the pool's
  // last owner let go there) the wait and the joins happen on a thread of their own.
  void shutdown();

 private:
  friend class BlockingLane;
  std::atomic<bool> stopping_{false};  // set by shutdown: a lane's drain job runs no further job
  std::mutex lanes_mutex_;
  std::map<std::string, std::unique_ptr<BlockingLane>, std::less<>> lanes_;  // guarded by lanes_mutex_
  detail::ServedContext served_;
};

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 4;
    std::size_t blocking_threads = 8;
    std::shared_ptr<Clock> clock;  // SystemClock when empty
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // An executor of one of the runtime's threads, the next one at each call, so that tasks and the
  // objects made for them spread over the threads.
  asio::any_io_executor executor();
  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
  BlockingPool& blocking() { return *blocking_; }

  // Tasks spawned here are aborted by shutdown(), which waits a little for them to end.
  template <class T>
  TaskHandle<T> spawn(asio::awaitable<T> task) {
    auto handle = core::spawn(executor(), std::move(task));
    std::weak_ptr<detail::TaskState<T>> weak = handle.state_;
    track(LiveTask{[weak] {
                     if (auto s = weak.lock()) TaskHandle<T>(s).abort();
                   },
                   [weak] {
                     auto s = weak.lock();
                     return !s || s->finished.load();
                   }});
    return handle;
  }
  template <class F>
  auto spawn_blocking(F job) {
    return blocking_->spawn(std::move(job));
  }
  // Runs `task` to its end from a thread outside the runtime; on time-out the task is aborted.
  template <class T>
  std::expected<T, TaskError> block_on(asio::awaitable<T> task, std::chrono::milliseconds timeout) {
    auto handle = spawn(std::move(task));
    auto r = handle.join_blocking(timeout);
    if (!r && r.error().kind == TaskError::Kind::timed_out) handle.abort();
    return r;
  }

  // Aborts the tasks spawned here, waits a little for them to end, then stops the threads and joins
  // them; what is still suspended is destroyed. Safe to call twice. Called inside a task or job of
  // its own (its last owner let go there), it returns at once and the rest runs on a thread of its
  // own, since no thread can join itself and the caller's task could not end while it waited.
  void shutdown();

 private:
  struct LiveTask {
    std::function<void()> abort;
    std::function<bool()> finished;
  };
  void track(LiveTask task);

  std::shared_ptr<Clock> clock_;
  std::mutex live_mutex_;
  std::vector<LiveTask> live_;  // guarded by live_mutex_; pruned of finished tasks as it grows
  detail::ServedContext served_;
  std::shared_ptr<BlockingPool> blocking_;  // shared with a shutdown handed to a thread of its own
  std::once_flag stopped_;
};

// Runs `job` on the blocking pool and waits for it without blocking the task's thread.
template <class F>
auto run_blocking(BlockingPool& pool, F job)
    -> asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskError>> {
  // A named handle: g++ 12 mishandles owning temporaries inside co_await expressions.
  auto handle = pool.spawn(std::move(job));
  co_return co_await handle.join();
}

// The reader task: a socket (or pipe) is read by a task of its own that feeds a bounded channel, so a
// consumer may race its wait for the next frame against a timer without ever cancelling a read half-way
// through a frame. `read_one` is a callable returning asio::awaitable<std::expected<T, E>>; the reader
// delivers each result and ends after the first error (end of stream is one of E's values), or when
// the receiver goes away. Dropping the FrameReader aborts the reader task (for tear-down only).
template <class T, class E>
class FrameReader {
 public:
  FrameReader(Receiver<std::expected<T, E>> items, TaskHandle<void> task)
      : items_(std::move(items)), task_(std::move(task)) {}
  FrameReader(FrameReader&&) noexcept = default;
  FrameReader& operator=(FrameReader&&) noexcept = default;
  ~FrameReader() { task_.abort(); }

  Receiver<std::expected<T, E>>& items() { return items_; }
  TaskHandle<void>& task() { return task_; }

 private:
  Receiver<std::expected<T, E>> items_;
  TaskHandle<void> task_;
};

template <class T, class E, class ReadOne>
FrameReader<T, E> spawn_reader(const asio::any_io_executor& ex, std::size_t capacity, ReadOne read_one) {
  auto [tx, rx] = channel<std::expected<T, E>>(capacity);
  auto loop = [](Sender<std::expected<T, E>> out, ReadOne read) -> asio::awaitable<void> {
    for (;;) {
      std::expected<T, E> item = co_await read();
      bool last = !item.has_value();
      if (!(co_await out.send(std::move(item)))) co_return;
      if (last) co_return;
    }
  };
  auto task = spawn(ex, loop(std::move(tx), std::move(read_one)));
  return FrameReader<T, E>(std::move(rx), std::move(task));
}

}  // namespace quorval::core
