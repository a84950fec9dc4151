#pragma once
// The tests' one way to wait for a condition: polled, and always bounded.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace zorvik::test {

// Polls `condition` until it holds (true) or `limit` has passed (false).
// The pause between polls grows from 2 ms to 20 ms: what comes at once is
// seen at once, and a long wait for a costly condition (a screenshot, a
// request) does not load the machine it waits on.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{2};
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace zorvik::test
