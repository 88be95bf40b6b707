#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace vorne::testing {

// Polls `condition` until it holds; false once `seconds` have passed. For waiting on another
// thread or process that has no event to wait for: deadlines are generous because a loaded CI
// machine may be slow, and a condition that holds returns at once. `every` spaces out
// conditions that are costly to ask (a child process, an X server round trip).
template <class Condition>
bool eventually(Condition&& condition, double seconds = 10,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(every);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return condition();
}

}  // namespace vorne::testing
