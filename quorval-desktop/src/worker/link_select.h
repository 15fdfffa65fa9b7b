#pragma once

// The select waits of the link loops: several sources, each with a cheap "ready now" check and a
// cancellable wait that takes nothing. Every pass checks the sources in rotation from a random one,
// so when several are ready none is preferred; when none is, it races the waits and checks again.

#include <array>
#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/random.h"

namespace quorval::worker::detail {

template <std::size_t N, class Ready, class WaitAny>
boost::asio::awaitable<std::size_t> select_ready(Ready&& ready, WaitAny&& wait_any) {
  for (;;) {
    std::size_t start = core::random_below(static_cast<std::uint32_t>(N));
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t s = (start + i) % N;
      if (ready(s)) co_return s;
    }
    co_await wait_any();
  }
}

// A uniformly distributed double in [0, 1): 53 random bits scaled by 2^-53.
double random_unit() noexcept;

}  // namespace quorval::worker::detail
