#pragma once

// Awaiting work that must run on another executor (a socket's strand) from a coroutine that may be
// cancelled.
//
// Asio 1.81's co_spawn hands a cancellation to another executor as a raw pointer into the awaiting
// coroutine's cancellation slot. When the spawned work ends before that posted hand-over runs, the
// awaiting coroutine moves on or finishes, the slot's handler is destroyed, and the hand-over emits
// on freed memory. run_on keeps the forwarded signal in shared state that both sides hold, and
// forwards a cancellation only while the work is still running, both decided on the work's executor.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorval::core {

namespace detail {

// Touched only on the work's executor.
struct RunOnState {
  boost::asio::cancellation_signal signal;
  bool done = false;
};

template <class Executor, class T>
struct RunOnInit {
  Executor ex;
  boost::asio::awaitable<T>* op;

  template <class Handler>
  void operator()(Handler&& handler) {
    namespace asio = boost::asio;
    auto state = std::make_shared<RunOnState>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([state, ex = ex](asio::cancellation_type type) {
        asio::dispatch(ex, [state, type] {
          if (!state->done) state->signal.emit(type);
        });
      });
    }
    auto caller = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(caller);
    // The completion runs on `ex` (it has no executor of its own), so `done` and the forwarding
    // above cannot interleave.
    auto finish = [state, work = std::move(work), h = std::forward<Handler>(handler)](
                      std::exception_ptr e, auto&&... value) mutable {
      state->done = true;
      auto resume_on = work.get_executor();
      asio::dispatch(resume_on, [h = std::move(h), e, ... v = std::move(value)]() mutable {
        std::move(h)(e, std::move(v)...);
      });
      work.reset();
    };
    asio::co_spawn(ex, std::move(*op), asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  }
};

}  // namespace detail

// Runs `op` on `ex` and resumes the caller on its own executor with op's result (or its exception).
// Cancelling the caller cancels `op` on `ex`; the caller then still waits for `op` to end.
template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  detail::RunOnInit<Executor, T> init{std::move(ex), &op};
  // Named before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  if constexpr (std::is_void_v<T>) {
    auto started = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        init, asio::use_awaitable);
    co_await std::move(started);
  } else {
    auto started = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        init, asio::use_awaitable);
    co_return co_await std::move(started);
  }
}

}  // namespace quorval::core
