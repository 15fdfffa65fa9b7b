#include "core/runtime.h"

#include <algorithm>
#include <utility>

#include "core/logging.h"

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

ServedContext::ServedContext(std::size_t threads, std::shared_ptr<void> keep) {
  std::size_t n = threads == 0 ? 1 : threads;
  shared_ = std::make_shared<Shared>(static_cast<int>(n), std::move(keep));
  shared_->work.emplace(shared_->io.get_executor());
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([shared = shared_] {
      // Tasks and jobs catch their own exceptions; anything else that escapes a handler is logged,
      // and the thread goes on serving.
      for (;;) {
        try {
          shared->io.run();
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
      shared->work.reset();
      shared->io.stop();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
      if (after) after();
    };
    // No thread joins itself; the caller's own handler must also return before the threads can end.
    if (inside) {
      std::thread(std::move(finish)).detach();
    } else {
      finish();
    }
  });
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads) : served_(threads, nullptr) {}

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
      served_(options.worker_threads, clock_),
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
