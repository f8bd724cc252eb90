// Eventually() polls a condition until it holds or a real-time bound passes.
// Tests use it to wait for a state that another thread or process reaches at
// its own pace (a child exec'd, a line logged, a file written), instead of
// assuming it has been reached: on a loaded two-core machine it may not be.
// The bound only limits how long a failing test hangs; a passing test returns
// as soon as the condition holds.
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::testing {

template <typename Predicate>
bool Eventually(Predicate&& condition, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace quorvel::testing
