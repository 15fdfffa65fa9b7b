#pragma once

// Waiting for a state that changes without a notification the test could wait on: polled until it
// holds or the deadline passes, when it is checked a last time.

#include <chrono>
#include <thread>

namespace quorval::testing {

template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace quorval::testing
