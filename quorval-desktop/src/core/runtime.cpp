#include "core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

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

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::shutdown() {
  std::call_once(stopped_, [this] {
    pool_.stop();
    pool_.join();
  });
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      io_(static_cast<int>(options.worker_threads == 0 ? 1 : options.worker_threads)),
      blocking_(std::make_unique<BlockingPool>(options.blocking_threads)) {
  work_.emplace(io_.get_executor());
  std::size_t n = options.worker_threads == 0 ? 1 : options.worker_threads;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // Tasks catch their own exceptions; anything else that escapes a handler is logged, and the
      // thread goes on serving.
      for (;;) {
        try {
          io_.run();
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

Runtime::~Runtime() {
  shutdown();
}

asio::any_io_executor Runtime::executor() {
  return io_.get_executor();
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& t : live) {
      while (!t.finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    blocking_->shutdown();
  });
}

}  // namespace quorval::core
