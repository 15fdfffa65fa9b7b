#pragma once

// Injected time. Every interval of the program is measured and waited for through a Clock, so tests
// run 30 s loops in 30 ms (ScaledClock) or step time by hand (ManualClock).
//
// Thread safety: every Clock may be used from any thread; sleeps are cancellable awaitables and may be
// raced against other waits with `||`.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <set>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorval::core {

namespace asio = boost::asio;

namespace detail {
class WaitCore;
}

using Duration = std::chrono::nanoseconds;
// A monotonic instant: only differences between instants of one clock mean anything.
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Returns once now() >= deadline. Cancellable.
  virtual asio::awaitable<void> sleep_until(MonoTime deadline) = 0;
  asio::awaitable<void> sleep_for(Duration d);
};

// Real time.
class SystemClock final : public Clock {
 public:
  MonoTime now() const override;
  WallTime wall_now() const override;
  asio::awaitable<void> sleep_until(MonoTime deadline) override;
};

// Real time sped up by a factor: with 1000, a 30 s sleep takes 30 ms and now() advances 30 s. Wall
// time advances at the same speed from the real wall time at construction.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double speedup);
  MonoTime now() const override;
  WallTime wall_now() const override;
  asio::awaitable<void> sleep_until(MonoTime deadline) override;

 private:
  const double speedup_;
  const MonoTime real_origin_;
  const WallTime wall_origin_;
};

// Time that moves only when the test advances it; sleeps whose deadline is reached wake then.
class ManualClock final : public Clock {
 public:
  ManualClock();  // starts at an arbitrary monotonic instant and the real wall time
  MonoTime now() const override;
  WallTime wall_now() const override;
  asio::awaitable<void> sleep_until(MonoTime deadline) override;

  void advance(Duration d);   // moves both monotonic and wall time
  void set_wall(WallTime t);  // a wall clock jump; monotonic time is not touched
  std::size_t sleepers() const;
  // Blocks the calling (test) thread until at least n sleeps are pending or real_timeout passed.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const;
  // Blocks the calling (test) thread until a sleep until exactly `deadline` is pending, or
  // real_timeout passed. As time stands still between advances, a task that reached the wait it
  // is known for has a deadline the test can name: it advances only once that step has happened.
  bool wait_for_deadline(MonoTime deadline, std::chrono::milliseconds real_timeout) const;

 private:
  std::shared_ptr<detail::WaitCore> core_;
  std::shared_ptr<std::multiset<MonoTime>> deadlines_;  // of the pending sleeps; guarded by core_->mutex
  MonoTime now_;   // guarded by core_->mutex
  WallTime wall_;  // guarded by core_->mutex
};

// The first instant after `now` on the grid of `period` steps that every periodic duty of one clock
// shares: duties of one period wake together, once, instead of each on a phase of its own.
inline MonoTime next_shared_tick(MonoTime now, Duration period) {
  Duration into = now.time_since_epoch() % period;
  if (into < Duration::zero()) into += period;
  return now - into + period;
}

struct Elapsed {};

// Runs `op` for at most `d` of `clock`'s time; on time-out `op` is cancelled and Elapsed returned.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> with_timeout(Clock& clock, Duration d, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || clock.sleep_for(d));
  if (result.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(result));
  }
}

}  // namespace quorval::core
