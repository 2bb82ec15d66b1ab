// Bounded waiting for tests: every wait ends, and a condition that never comes fails the test
// instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace qf::test {

inline constexpr std::chrono::seconds patience{20};

// Polls `pred` until it holds (true) or `patience` has passed (false).
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qf::test
