// Eventually() polls a condition until it holds or a real-time bound passes.
// Tests use it to wait for a state that another thread or process reaches at
// its own pace (a child exec'd, a line logged, a file written), instead of
// assuming it has been reached: on a loaded two-core machine it may not be.
// The bound only limits how long a failing test hangs; a passing test returns
// as soon as the condition holds.
#pragma once

#include <chrono>
#include <concepts>
#include <thread>

namespace quorvel::testing {

// Between two polls, `pause` does the waiting: for example reading a child's
// output for a while, so that its pipes never fill while the test waits.
template <typename Predicate, std::invocable Pause>
bool Eventually(Predicate&& condition, std::chrono::milliseconds bound, Pause&& pause) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    pause();
  }
}

template <typename Predicate>
bool Eventually(Predicate&& condition, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  return Eventually(condition, bound, [step] { std::this_thread::sleep_for(step); });
}

}  // namespace quorvel::testing
