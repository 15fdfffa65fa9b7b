#include "core/runtime.h"

#include <algorithm>
#include <utility>

#include "core/logging.h"
#include "core/thread_name.h"

namespace quorval::core {

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "task ended abnormally";
}

// A context whose services can be shut down before it is destroyed: with a context per thread, a
// handler left in one may hold a socket or timer of another, which must still stand when that
// handler is destroyed.
class OwnedContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void shut_down() { shutdown(); }
};

struct ServedContext::Shared {
  Shared(std::size_t contexts, int concurrency, std::shared_ptr<void> k) : keep(std::move(k)) {
    for (std::size_t i = 0; i < contexts; ++i) {
      ios.push_back(std::make_unique<OwnedContext>(concurrency));
      work.emplace_back(ios.back()->get_executor());
    }
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    work.clear();
    // Every context's handlers go before any context does (see OwnedContext).
    for (auto& io : ios) io->shut_down();
    while (!ios.empty()) ios.pop_back();
  }

  std::shared_ptr<void> keep;  // declared first: outlives the handlers the contexts destroy
  std::vector<std::unique_ptr<OwnedContext>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;  // reset by stop
};

ServedContext::ServedContext(std::size_t threads, Layout layout, std::string name,
                             std::shared_ptr<void> keep) {
  std::size_t n = threads == 0 ? 1 : threads;
  const bool per_thread = layout == Layout::per_thread;
  // One thread on a context lets a handler it posts to itself go on its own queue, waking nobody.
  shared_ =
      std::make_shared<Shared>(per_thread ? n : 1, per_thread ? 1 : static_cast<int>(n), std::move(keep));
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string thread_name = per_thread ? name + "-" + std::to_string(i) : name;
    OwnedContext* io = shared_->ios[per_thread ? i : 0].get();
    threads_.emplace_back([shared = shared_, io, thread_name = std::move(thread_name)] {
      name_this_thread(thread_name);
      // Tasks and jobs catch their own exceptions; anything else that escapes a handler is logged,
      // and the thread goes on serving.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          logger("quorval_desktop_lib::core::runtime")->error("runtime handler failed: {}", e.what());
        } catch (...) {
          logger("quorval_desktop_lib::core::runtime")->error("runtime handler failed");
        }
      }
    });
  }
}

ServedContext::~ServedContext() {
  stop();
}

asio::io_context& ServedContext::io() {
  auto& ios = shared_->ios;
  if (ios.size() == 1) return *ios.front();
  return *ios[next_.fetch_add(1, std::memory_order_relaxed) % ios.size()];
}

bool ServedContext::on_own_thread() const {
  auto me = std::this_thread::get_id();
  return std::ranges::any_of(threads_, [me](const std::thread& t) { return t.get_id() == me; });
}

void ServedContext::stop(std::function<void()> drain, std::function<void()> after) {
  std::call_once(stopped_, [&] {
    const bool inside = on_own_thread();
    auto finish = [shared = shared_, threads = std::move(threads_), drain = std::move(drain),
                   after = std::move(after)]() mutable {
      if (drain) drain();
      for (auto& w : shared->work) w.reset();
      for (auto& io : shared->ios) io->stop();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
      if (after) after();
    };
    // No thread joins itself; the caller's own handler must also return before the threads can end.
    if (inside) {
      std::thread([finish = std::move(finish)]() mutable {
        name_this_thread("quorval-stop");
        finish();
      }).detach();
    } else {
      finish();
    }
  });
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads, std::string name)
    : served_(threads, detail::ServedContext::Layout::shared, std::move(name), nullptr) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

BlockingLane& BlockingPool::lane(std::string_view name) {
  std::lock_guard lock(lanes_mutex_);
  auto found = lanes_.find(name);
  if (found == lanes_.end()) {
    found = lanes_.emplace(std::string(name), std::unique_ptr<BlockingLane>(new BlockingLane(*this))).first;
  }
  return *found->second;
}

void BlockingPool::shutdown() {
  stopping_.store(true);
  served_.stop();
}

void BlockingLane::push(std::move_only_function<void(bool)> item) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->items.push_back(std::move(item));
    if (queue_->draining) return;
    queue_->draining = true;
  }
  // One drain job at a time runs the lane's jobs in order; it ends once the lane is empty. Jobs left
  // queued when the pool stops answer aborted as the pool ends.
  auto* stopping = &pool_.stopping_;
  asio::post(pool_.served_.io(), [queue = queue_, stopping] {
    for (;;) {
      std::move_only_function<void(bool)> next;
      {
        std::lock_guard lock(queue->mutex);
        if (queue->items.empty()) {
          queue->draining = false;
          return;
        }
        next = std::move(queue->items.front());
        queue->items.erase(queue->items.begin());
      }
      next(!stopping->load());
    }
  });
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      served_(options.worker_threads, detail::ServedContext::Layout::per_thread,
              std::string(kRuntimeThreadName), clock_),
      blocking_(std::make_shared<BlockingPool>(options.blocking_threads)) {}

Runtime::~Runtime() {
  shutdown();
}

asio::any_io_executor Runtime::executor() {
  return served_.io().get_executor();
}

void Runtime::track(LiveTask task) {
  std::lock_guard lock(live_mutex_);
  if (live_.size() >= 64 && live_.size() == live_.capacity()) {
    std::erase_if(live_, [](const LiveTask& t) { return t.finished(); });
  }
  live_.push_back(std::move(task));
}

void Runtime::shutdown() {
  std::call_once(stopped_, [this] {
    // Tasks still waiting are aborted first, so their frames unwind instead of being dropped mid-wait.
    std::vector<LiveTask> live;
    {
      std::lock_guard lock(live_mutex_);
      live.swap(live_);
    }
    for (auto& t : live) t.abort();
    auto drain = [live = std::move(live)] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (const auto& t : live) {
        while (!t.finished() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    };
    // The pool goes after the threads: a task that unwinds may still be waiting for one of its jobs.
    served_.stop(std::move(drain), [pool = blocking_] { pool->shutdown(); });
  });
}

}  // namespace quorval::core
