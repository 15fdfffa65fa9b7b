#pragma once

// One loop over two receivers: takes one item at a time from whichever has one, trying them in a
// random order so that neither side starves the other, and sleeps while both are empty.

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/channel.h"
#include "core/random.h"

namespace quorval::chrome {

// Runs until either receiver closes or a handler answers false. Each handler takes one item and
// answers an awaitable<bool>; it is awaited before the next item is taken.
template <class A, class B, class OnA, class OnB>
boost::asio::awaitable<void> serve_two(A& a, B& b, OnA on_a, OnB on_b) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool live = true;
  while (live) {
    bool handled = false;
    const std::uint32_t first = core::random_below(2);
    for (std::uint32_t k = 0; k < 2 && live && !handled; ++k) {
      if ((first + k) % 2 == 0) {
        auto item = a.try_recv();
        if (!item) {
          if (item.error() == core::TryRecvError::closed) live = false;
          continue;
        }
        handled = true;
        auto step = on_a(std::move(*item));
        live = co_await std::move(step);
      } else {
        auto item = b.try_recv();
        if (!item) {
          if (item.error() == core::TryRecvError::closed) live = false;
          continue;
        }
        handled = true;
        auto step = on_b(std::move(*item));
        live = co_await std::move(step);
      }
    }
    if (!live || handled) continue;
    auto wait = (a.ready() || b.ready());
    co_await std::move(wait);
  }
}

}  // namespace quorval::chrome
