#include "core/clock.h"

#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/sync.h"

namespace quorval::core {

asio::awaitable<void> Clock::sleep_for(Duration d) {
  co_await sleep_until(now() + d);
}

MonoTime SystemClock::now() const {
  return std::chrono::steady_clock::now();
}
WallTime SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}

asio::awaitable<void> SystemClock::sleep_until(MonoTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

ScaledClock::ScaledClock(double speedup)
    : speedup_(speedup > 0 ? speedup : 1.0),
      real_origin_(std::chrono::steady_clock::now()),
      wall_origin_(std::chrono::system_clock::now()) {}

MonoTime ScaledClock::now() const {
  auto real = std::chrono::steady_clock::now() - real_origin_;
  return real_origin_ + std::chrono::duration_cast<Duration>(real * speedup_);
}

WallTime ScaledClock::wall_now() const {
  auto real = std::chrono::steady_clock::now() - real_origin_;
  return wall_origin_ + std::chrono::duration_cast<WallTime::duration>(real * speedup_);
}

asio::awaitable<void> ScaledClock::sleep_until(MonoTime deadline) {
  auto left = deadline - now();
  auto real = left.count() > 0 ? std::chrono::duration_cast<Duration>(left / speedup_) : Duration::zero();
  asio::steady_timer timer(co_await asio::this_coro::executor, real);
  co_await timer.async_wait(asio::use_awaitable);
}

ManualClock::ManualClock()
    : core_(std::make_shared<detail::WaitCore>()),
      deadlines_(std::make_shared<std::multiset<MonoTime>>()),
      now_(MonoTime{} + std::chrono::hours(1)),
      wall_(std::chrono::system_clock::now()) {}

MonoTime ManualClock::now() const {
  std::lock_guard lock(core_->mutex);
  return now_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(core_->mutex);
  return wall_;
}

asio::awaitable<void> ManualClock::sleep_until(MonoTime deadline) {
  auto core = core_;
  // The deadline is listed while the sleep is pending, however it ends (woken, cancelled or its
  // frame destroyed).
  struct Listed {
    std::shared_ptr<detail::WaitCore> core;
    std::shared_ptr<std::multiset<MonoTime>> deadlines;
    std::multiset<MonoTime>::iterator at;
    ~Listed() {
      std::lock_guard lock(core->mutex);
      deadlines->erase(at);
    }
  };
  std::multiset<MonoTime>::iterator at;
  {
    std::lock_guard lock(core->mutex);
    at = deadlines_->insert(deadline);
  }
  Listed listed{core, deadlines_, at};
  co_await core->wait_until([this, deadline] { return now_ >= deadline; });
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(core_->mutex);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  core_->wake_locked();
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(core_->mutex);
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting_locked();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  auto deadline = std::chrono::steady_clock::now() + real_timeout;
  for (;;) {
    if (sleepers() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ManualClock::wait_for_deadline(MonoTime deadline, std::chrono::milliseconds real_timeout) const {
  auto until = std::chrono::steady_clock::now() + real_timeout;
  for (;;) {
    {
      std::lock_guard lock(core_->mutex);
      if (deadlines_->contains(deadline)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quorval::core
