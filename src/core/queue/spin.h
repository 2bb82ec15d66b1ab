// Waiting a few instructions for another thread without sleeping: the pause hint in a busy loop,
// and a backoff that turns into yielding once the other thread is plainly not about to finish
// (it may have been preempted in the middle of its step).
#pragma once

#include <thread>

namespace qf {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class backoff {
 public:
  void snooze() noexcept {
    if (step_ < spins) {
      for (unsigned i = 0; i < 1u << step_; ++i) cpu_relax();
      ++step_;
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr unsigned spins = 6;  // up to 63 pauses in all before the first yield
  unsigned step_ = 0;
};

}  // namespace qf
