#include "core/sync.h"

#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorval::core {

namespace detail {

using ErrorCode = boost::system::error_code;

struct WaitCore::Node {
  std::function<bool()> attempt;
  std::move_only_function<void(ErrorCode)> complete;  // the suspended coroutine's handler
  asio::any_io_executor executor;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;  // keeps the runtime from idling out
  bool done = false;
};

// Holds raw pointers only: it is copied into the awaitable, and the coroutine's named locals keep
// what it points to alive until the operation has been started.
struct WaitInit {
  WaitCore* core;
  std::function<bool()>* attempt;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto node = std::make_shared<WaitCore::Node>();
    node->attempt = std::move(*attempt);
    node->executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    node->complete = [h = std::forward<Handler>(handler)](ErrorCode ec) mutable { std::move(h)(ec); };
    if (slot.is_connected()) {
      // Weak: the node owns the coroutine's handler, so a strong reference here would be a cycle.
      slot.assign([weak_core = core->weak_from_this(),
                   weak_node = std::weak_ptr<WaitCore::Node>(node)](asio::cancellation_type) {
        auto c = weak_core.lock();
        auto n = weak_node.lock();
        if (c && n) c->cancel(n);
      });
    }
    core->park(std::move(node));
  }
};

asio::awaitable<void> WaitCore::wait_until(std::function<bool()> attempt) {
  {
    std::lock_guard lock(mutex);
    if (attempt()) co_return;
  }
  auto self = shared_from_this();
  WaitInit init{self.get(), &attempt};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(init, asio::use_awaitable);
}

void WaitCore::park(std::shared_ptr<Node> node) {
  std::lock_guard lock(mutex);
  // The state may have changed between the first look and the suspension.
  if (node->attempt()) {
    finish_locked(node, true);
    return;
  }
  node->work.emplace(node->executor);
  queue_.push_back(std::move(node));
}

void WaitCore::cancel(const std::shared_ptr<Node>& node) {
  std::lock_guard lock(mutex);
  if (node->done) return;
  queue_.remove(node);
  finish_locked(node, false);
}

void WaitCore::finish_locked(const std::shared_ptr<Node>& node, bool ok) {
  node->done = true;
  node->attempt = nullptr;
  ErrorCode ec = ok ? ErrorCode{} : ErrorCode(asio::error::operation_aborted);
  // Posted, never run inline: the waiter resumes on its own executor after our mutex is released.
  asio::post(node->executor, [complete = std::move(node->complete), ec]() mutable { complete(ec); });
  node->work.reset();
}

void WaitCore::wake_locked() {
  bool progress = true;
  while (progress && !queue_.empty()) {
    progress = false;
    for (auto it = queue_.begin(); it != queue_.end();) {
      auto node = *it;
      if (node->attempt()) {
        it = queue_.erase(it);
        finish_locked(node, true);
        progress = true;
      } else {
        ++it;
      }
    }
  }
}

}  // namespace detail

// ---- Notify ----

struct Notify::Waiter::Node {
  bool listed = false;  // in State::registered, waiting for a wake-up
  bool notified = false;
  bool by_one = false;    // woken by notify_one (or a stored permit), which it must pass on if unused
  bool consumed = false;  // a wait completed on this wake-up
};

struct Notify::State {
  std::shared_ptr<detail::WaitCore> core = std::make_shared<detail::WaitCore>();
  bool permit = false;                                  // guarded by core->mutex
  std::list<std::shared_ptr<Waiter::Node>> registered;  // guarded by core->mutex

  void notify_one_locked() {
    if (registered.empty()) {
      permit = true;
      return;
    }
    auto node = registered.front();
    registered.pop_front();
    node->listed = false;
    node->notified = true;
    node->by_one = true;
    core->wake_locked();
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard lock(state_->core->mutex);
  state_->notify_one_locked();
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->core->mutex);
  for (auto& node : state_->registered) {
    node->listed = false;
    node->notified = true;
  }
  state_->registered.clear();
  state_->core->wake_locked();
}

Notify::Waiter Notify::register_waiter() {
  auto node = std::make_shared<Waiter::Node>();
  std::lock_guard lock(state_->core->mutex);
  if (state_->permit) {
    state_->permit = false;
    node->notified = true;
    node->by_one = true;
  } else {
    node->listed = true;
    state_->registered.push_back(node);
  }
  return Waiter(state_, std::move(node));
}

asio::awaitable<void> Notify::notified() {
  auto waiter = register_waiter();
  co_await waiter.wait();
}

Notify::Waiter::Waiter(std::shared_ptr<State> state, std::shared_ptr<Node> node)
    : state_(std::move(state)), node_(std::move(node)) {}

Notify::Waiter::Waiter(Waiter&& other) noexcept
    : state_(std::move(other.state_)), node_(std::move(other.node_)) {}

Notify::Waiter& Notify::Waiter::operator=(Waiter&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}

Notify::Waiter::~Waiter() {
  release();
}

void Notify::Waiter::release() {
  if (!state_) return;
  auto state = std::move(state_);
  auto node = std::move(node_);
  std::lock_guard lock(state->core->mutex);
  if (node->listed) state->registered.remove(node);
  // A wake-up meant for one waiter must not vanish with a waiter that never used it.
  if (node->notified && node->by_one && !node->consumed) state->notify_one_locked();
}

asio::awaitable<void> Notify::Waiter::wait() {
  auto state = state_;
  auto node = node_;
  co_await state->core->wait_until([n = node.get()] {
    if (!n->notified) return false;
    n->consumed = true;
    return true;
  });
}

bool Notify::Waiter::is_notified() const {
  if (!state_) return false;
  std::lock_guard lock(state_->core->mutex);
  return node_->notified;
}

}  // namespace quorval::core
