#pragma once

// Channels between tasks: a one-shot channel and a bounded multi-producer, single-consumer channel.
//
// Each channel's buffer, its open/closed state and its wait queue are guarded by the mutex of one
// shared core; senders and the receiver hold references to it. To race a receive against a timer,
// await ready() in the race and take the item with try_recv()/try_receive() after it, so an item is
// never lost to the losing branch.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/sync.h"

namespace quorval::core {

template <class T>
class OneshotReceiver;
template <class T>
class Receiver;

struct ChannelClosed {};
enum class TryRecvError { empty, closed };

template <class T>
struct SendFailure {
  bool closed;  // false: the buffer was full
  T value;      // handed back
};

// ---- one-shot ----

namespace detail {
template <class T>
struct OneshotState {
  std::shared_ptr<WaitCore> core = std::make_shared<WaitCore>();
  std::optional<T> value;      // guarded by core->mutex
  bool sender_gone = false;    // guarded by core->mutex
  bool receiver_gone = false;  // guarded by core->mutex
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& o) noexcept : state_(std::move(o.state_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // False when the receiver is gone (the value is dropped) or this sender was used already.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->core->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->core->wake_locked();
    return true;
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->core->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->core->mutex);
    state->sender_gone = true;
    state->core->wake_locked();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& o) noexcept : state_(std::move(o.state_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or ChannelClosed when the sender was dropped without sending. Cancellable.
  asio::awaitable<std::expected<T, ChannelClosed>> receive() {
    co_await ready();
    auto r = try_receive();
    if (r) co_return std::move(*r);
    co_return std::unexpected(ChannelClosed{});
  }
  // Returns once a value is there or the sender is gone; takes nothing.
  asio::awaitable<void> ready() {
    auto state = state_;
    co_await state->core->wait_until([s = state.get()] { return s->value.has_value() || s->sender_gone; });
  }
  std::expected<T, TryRecvError> try_receive() {
    std::lock_guard lock(state_->core->mutex);
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    return std::unexpected(state_->sender_gone ? TryRecvError::closed : TryRecvError::empty);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->core->mutex);
    state->receiver_gone = true;
    state->value.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---- bounded multi-producer channel ----

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::shared_ptr<WaitCore> core = std::make_shared<WaitCore>();
  const std::size_t capacity;
  std::deque<T> buffer;          // guarded by core->mutex
  std::size_t senders = 1;       // guarded by core->mutex
  bool receiver_closed = false;  // guarded by core->mutex; set by close() or the receiver's drop
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->core->mutex);
    ++state_->senders;
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->core->mutex);
    if (--state_->senders == 0) state_->core->wake_locked();
  }

  // Waits for room; ChannelClosed when the receiver closed or went away (the value is dropped).
  // Cancellable: a cancelled send has not queued its value.
  asio::awaitable<std::expected<void, ChannelClosed>> send(T value) {
    auto state = state_;
    bool closed = false;
    co_await state->core->wait_until([&] {
      if (state->receiver_closed) {
        closed = true;
        return true;
      }
      if (state->buffer.size() >= state->capacity) return false;
      state->buffer.push_back(std::move(value));
      return true;
    });
    if (closed) co_return std::unexpected(ChannelClosed{});
    {
      // The attempt that queued the value ran inside the wait, which wakes nobody else: a receiver
      // parked in ready() must be told now.
      std::lock_guard lock(state->core->mutex);
      state->core->wake_locked();
    }
    co_return std::expected<void, ChannelClosed>{};
  }
  std::expected<void, SendFailure<T>> try_send(T value) {
    std::lock_guard lock(state_->core->mutex);
    if (state_->receiver_closed) return std::unexpected(SendFailure<T>{true, std::move(value)});
    if (state_->buffer.size() >= state_->capacity)
      return std::unexpected(SendFailure<T>{false, std::move(value)});
    state_->buffer.push_back(std::move(value));
    state_->core->wake_locked();
    return {};
  }
  bool is_closed() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->receiver_closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item, or nothing once every sender is gone (or close() was called) and the buffer is
  // empty. Cancellable; use ready() + try_recv() when racing it.
  asio::awaitable<std::optional<T>> recv() {
    co_await ready();
    auto r = try_recv();
    if (r) co_return std::move(*r);
    co_return std::nullopt;
  }
  // Returns once an item is buffered or no more can come; takes nothing.
  asio::awaitable<void> ready() {
    auto state = state_;
    co_await state->core->wait_until(
        [s = state.get()] { return !s->buffer.empty() || s->senders == 0 || s->receiver_closed; });
  }
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->core->mutex);
    if (!state_->buffer.empty()) {
      T v = std::move(state_->buffer.front());
      state_->buffer.pop_front();
      state_->core->wake_locked();
      return v;
    }
    bool closed = state_->senders == 0 || state_->receiver_closed;
    return std::unexpected(closed ? TryRecvError::closed : TryRecvError::empty);
  }
  // Refuses further sends; what is buffered can still be read.
  void close() {
    std::lock_guard lock(state_->core->mutex);
    state_->receiver_closed = true;
    state_->core->wake_locked();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;
    std::lock_guard lock(state->core->mutex);
    state->receiver_closed = true;
    dropped.swap(state->buffer);
    state->core->wake_locked();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quorval::core
