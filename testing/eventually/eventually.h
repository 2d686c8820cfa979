// Waiting in tests for something another thread (or process) does. Eventually polls a
// condition until it holds, for at most `limit`: a generous bound, since a loaded machine can be
// slow, that only a failing test ever waits out. It shows that something happened; it never
// shows that something did not (wait on an injected clock or an explicit signal for that).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(60);

// Polls done() until it holds: true then, false once `limit` has passed (done() is asked once
// more at the end). The pause between polls grows from 1 ms to 50 ms: a quick condition is
// seen at once, a slow one is not polled hard.
template <class Pred>
bool Eventually(Pred&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(done());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testing_support
