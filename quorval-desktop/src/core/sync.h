#pragma once

// Synchronisation primitives shared by every area.
//
// Ownership: each primitive owns its state; the asynchronous ones keep it in a reference-counted
// core so that a cancellation arriving late (after the primitive or its waiter went away) never
// touches freed memory. Every field of a core is guarded by that core's `mutex`.
//
// Racing a wait against a timer (`co_await (a || b)`): a wait that loses the race is cancelled and
// takes nothing. A wait that completes in the same instant as the winner may have taken what it
// waited for (a permit, a lock); where that matters the primitive says how to keep it.

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace quorval::core {

namespace asio = boost::asio;

namespace detail {

// A FIFO of suspended coroutines, each waiting for its own condition. The condition ("attempt") runs
// under `mutex`; it returns true once the waiter may go on and may take what it waited for in the same
// step. Owners change their state under `mutex` and then call `wake_locked`.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;

  std::mutex mutex;

  // Returns once `attempt` returned true; tries at once, then after every wake. Cancellable: a
  // cancelled wait throws boost::system::system_error (operation_aborted) and its attempt is never
  // run again.
  asio::awaitable<void> wait_until(std::function<bool()> attempt);

  // Caller holds `mutex`. Retries the queued attempts in arrival order until none makes progress.
  void wake_locked();

  // Caller holds `mutex`.
  std::size_t waiting_locked() const { return queue_.size(); }

  struct Node;

 private:
  friend struct WaitInit;
  void park(std::shared_ptr<Node> node);
  void cancel(const std::shared_ptr<Node>& node);
  void finish_locked(const std::shared_ptr<Node>& node, bool ok);

  std::list<std::shared_ptr<Node>> queue_;  // guarded by mutex
};

}  // namespace detail

// A wake-up signal with one stored permit.
//  - notify_one: wakes the oldest registered waiter that has not been woken; with none, stores one
//    permit (several calls store still one).
//  - notify_waiters: wakes every waiter registered at this moment; stores nothing.
//  - register_waiter: registers now, before the caller looks at its condition, so a notification that
//    arrives between the look and the wait is not lost. A stored permit is taken at registration.
// A waiter woken by notify_one that is dropped before its wait completed passes the wake-up on.
class Notify {
 public:
  class Waiter;

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  Waiter register_waiter();
  // register_waiter() and wait(): for loops that look at their condition before, not in between.
  asio::awaitable<void> notified();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Notify::Waiter {
 public:
  Waiter(Waiter&&) noexcept;
  Waiter& operator=(Waiter&&) noexcept;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Returns once this waiter was woken (at once if it already was). Cancellable.
  asio::awaitable<void> wait();
  // Whether a wake-up reached this waiter (also after a wait that lost a race).
  bool is_notified() const;

  struct Node;

 private:
  friend class Notify;
  Waiter(std::shared_ptr<State> state, std::shared_ptr<Node> node);
  void release();
  std::shared_ptr<State> state_;
  std::shared_ptr<Node> node_;
};

// A plain lock that remembers a failed holder. A holder fails when an exception leaves the scope of
// its guard, or when it calls Guard::poison() because it gave up half-way. After that, lock() yields
// the area's sentence ("operator state poisoned") instead of the guard; lock_ignoring_poison() takes
// the state over as it was left.
template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
      lock_->mutex_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }
    void poison() { lock_->poisoned_.store(true); }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* lock_;
    int exceptions_;
  };

  explicit PoisonLock(std::string poisoned_sentence, T value = T{})
      : sentence_(std::move(poisoned_sentence)), value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // The guard, or the area's sentence when an earlier holder failed (the lock is then not held).
  std::expected<Guard, std::string> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::unexpected(sentence_);
    }
    return Guard(this);
  }
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(this);
  }
  bool is_poisoned() const { return poisoned_.load(); }
  const std::string& poisoned_sentence() const { return sentence_; }

 private:
  const std::string sentence_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

// A cell filled at most once; readers never block and see the value whole once it is set.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // True when this call filled the cell; otherwise the value is dropped and the cell is unchanged.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ptr_.load(std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    ptr_.store(&*value_, std::memory_order_release);
    return true;
  }
  // Null while empty; the pointer stays valid for the life of the cell.
  const T* get() const { return ptr_.load(std::memory_order_acquire); }
  bool is_set() const { return get() != nullptr; }

 private:
  std::mutex mutex_;
  std::optional<T> value_;  // written once under mutex_, then read-only
  std::atomic<const T*> ptr_{nullptr};
};

// An asynchronous lock holding a value, fair (first come, first served). The guard may be held across
// awaits; it owns a reference to the lock's state, so it may outlive the AsyncMutex object.
template <class T = std::monostate>
class AsyncMutex {
  struct State {
    std::shared_ptr<detail::WaitCore> core = std::make_shared<detail::WaitCore>();
    bool locked = false;  // guarded by core->mutex
    T value;              // guarded by the lock itself
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    ~Guard() { unlock(); }
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    void unlock() {
      if (!state_) return;
      auto state = std::move(state_);
      std::lock_guard lock(state->core->mutex);
      state->locked = false;
      state->core->wake_locked();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncMutex(T value = T{}) : state_(std::make_shared<State>(std::move(value))) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Cancellable while waiting. If the lock was granted in the instant a race was lost, the guard is
  // released when the losing branch's result is dropped.
  asio::awaitable<Guard> lock() {
    auto state = state_;
    co_await state->core->wait_until([s = state.get()] {
      if (s->locked) return false;
      s->locked = true;
      return true;
    });
    co_return Guard(std::move(state));
  }
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->core->mutex);
    if (state_->locked || state_->core->waiting_locked() > 0) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }
  // How many callers wait for the lock at this moment; lets a caller outside tell that another one
  // is queued behind the holder.
  std::size_t waiting() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->core->waiting_locked();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorval::core
