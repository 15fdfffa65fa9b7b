#pragma once

// Runs coroutines of a test on a real Runtime, each with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/runtime.h"

namespace quorval::core::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDeadline = 10s;

// The coroutine's value; a failure of the test (and an exception) when it failed or overran.
template <class T>
T must_finish(Runtime& rt, asio::awaitable<T> task, std::chrono::milliseconds deadline = kDeadline) {
  auto r = rt.block_on(std::move(task), deadline);
  if (!r) {
    ADD_FAILURE() << "task did not finish: " << r.error().message;
    throw std::runtime_error("task did not finish: " + r.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace quorval::core::testing
