#pragma once

// Watched values: a value with a version that advances on every change, and watchers that wait for
// the next change and then read the current value (never half a change).
//
// Watch<T>, StatusValue and WatchCounter are handles: copies refer to the same value. The value, its
// version and the wait queue are guarded by one mutex in the shared state; every change is one step
// under it, and watchers are woken only when a step changed the value.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/sync.h"

namespace quorval::core {

template <class T>
class Watch {
  struct State {
    std::shared_ptr<detail::WaitCore> core = std::make_shared<detail::WaitCore>();
    T value;                    // guarded by core->mutex
    std::uint64_t version = 0;  // guarded by core->mutex
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  class Watcher {
   public:
    // Returns the value once the version differs from the one this watcher last saw, and takes the
    // new version as seen. Cancellable.
    asio::awaitable<T> changed() {
      auto state = state_;
      std::optional<T> out;
      co_await state->core->wait_until([&] {
        if (state->version == seen_) return false;
        seen_ = state->version;
        out.emplace(state->value);
        return true;
      });
      co_return std::move(*out);
    }
    // Returns the first value (the current one included) for which pred holds. Cancellable.
    template <class Pred>
    asio::awaitable<T> wait_for(Pred pred) {
      auto state = state_;
      std::optional<T> out;
      co_await state->core->wait_until([&] {
        seen_ = state->version;
        if (!pred(std::as_const(state->value))) return false;
        out.emplace(state->value);
        return true;
      });
      co_return std::move(*out);
    }
    bool has_changed() const {
      std::lock_guard lock(state_->core->mutex);
      return state_->version != seen_;
    }
    // Reads the current value and takes its version as seen.
    T read() {
      std::lock_guard lock(state_->core->mutex);
      seen_ = state_->version;
      return state_->value;
    }

   private:
    friend class Watch;
    Watcher(std::shared_ptr<State> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->version;
  }
  // One step: f(value&) runs under the write lock and returns whether it changed the value; the
  // version advances and every watcher wakes only then. Returns what f returned.
  template <class F>
  bool modify(F&& f) {
    std::lock_guard lock(state_->core->mutex);
    if (!f(state_->value)) return false;
    ++state_->version;
    state_->core->wake_locked();
    return true;
  }
  // A watcher that has seen the current version: it wakes on the next change.
  Watcher watch() const {
    std::lock_guard lock(state_->core->mutex);
    return Watcher(state_, state_->version);
  }

 private:
  std::shared_ptr<State> state_;
};

// The published status value: one byte, 255 meaning unset, changed only by conditional one-step
// transitions (the free functions below) or an outright store.
class StatusValue {
 public:
  static constexpr std::uint8_t unset = 255;
  using Watcher = Watch<std::uint8_t>::Watcher;

  explicit StatusValue(std::uint8_t initial = unset) : watch_(initial) {}
  std::uint8_t get() const { return watch_.get(); }
  std::uint64_t version() const { return watch_.version(); }
  Watcher watch() const { return watch_.watch(); }
  // Stores v outright; watchers wake only if the value changed.
  bool store(std::uint8_t v) {
    return watch_.modify([v](std::uint8_t& cur) { return std::exchange(cur, v) != v; });
  }
  template <class F>
  bool step(F&& f) {
    return watch_.modify(std::forward<F>(f));
  }
  // Returns the value once it is set (not 255), at once if it already is. Cancellable; with nobody
  // left to set it, it never returns, so callers race it against their own work.
  asio::awaitable<std::uint8_t> wait_set() const {
    auto w = watch_.watch();
    co_return co_await w.wait_for([](std::uint8_t v) { return v != unset; });
  }

 private:
  Watch<std::uint8_t> watch_;
};

// If the value is 255, set it to v.
bool watch_set_once(StatusValue& value, std::uint8_t v);
// If the value is 0, set it to 1.
bool watch_mark_ready(StatusValue& value);
// If the value is below 2, set it to 3.
bool watch_mark_lease_expired(StatusValue& value);
// If the value is below 2, set it to 2.
bool watch_mark_stopped(StatusValue& value);

// The watched counter: an unsigned 64-bit value changed only by watch_bump_counter.
class WatchCounter {
 public:
  using Watcher = Watch<std::uint64_t>::Watcher;
  WatchCounter() : watch_(0) {}
  std::uint64_t get() const { return watch_.get(); }
  Watcher watch() const { return watch_.watch(); }

 private:
  friend bool watch_bump_counter(WatchCounter& counter);
  Watch<std::uint64_t> watch_;
};

// Adds 1 and wakes every watcher; always true.
bool watch_bump_counter(WatchCounter& counter);

}  // namespace quorval::core
