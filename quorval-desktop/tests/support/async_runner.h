#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace quorval::test {

// An io_context run by a few threads for the life of the object, and a way to run one coroutine
// on it with a deadline on the wait. Each coroutine runs on a strand of its own, as the program's
// runtime runs its tasks: the branches of an `a || b` inside it then never run at once, so one that
// ends in the same instant as the other is not cancelled from another thread while it finishes.
class AsyncRunner {
 public:
  explicit AsyncRunner(int threads = 2) : work_(ioc_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~AsyncRunner() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs the coroutine and returns its result; throws when it has not finished within `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("coroutine did not finish in time");
    return future.get();
  }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(task), boost::asio::use_future);
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quorval::test
