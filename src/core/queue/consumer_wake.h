// How a queue's one consumer sleeps while its producers publish without a lock, and how a producer
// wakes it without a lost wake-up or a signal per item.
//
// The consumer announces that it sleeps, then looks at the queue once more under its lock before it
// waits; a producer reads the announcement after publishing its item. Both sides are sequentially
// consistent, so either the consumer's look sees the item or the producer sees the announcement.
// Only the producer that moves the state back to busy signals, so a burst costs one wake-up, and
// it takes the consumer's lock once first: the consumer, which announced under that lock, is
// waiting by the time the signal comes.
//
// A consumer may linger for a short pause after running dry instead: producers then leave it to
// find their items at its next look unless the owner's `deep` says the queue has grown too deep to
// wait that long.
//
// Threads: `after_publish` and `end_linger` from any thread; the rest by the consumer, under the
// lock it waits with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qf {

class consumer_wake {
 public:
  // By a producer that has just published an item. `deep()` is asked only while the consumer
  // lingers.
  template <class Deep>
  void after_publish(std::mutex& mu, std::condition_variable& cv, Deep deep) {
    const state s = state_.load(std::memory_order_seq_cst);
    if (s != state::busy) [[unlikely]]
      wake_from(s, mu, cv, deep);
  }
  void after_publish(std::mutex& mu, std::condition_variable& cv) {
    after_publish(mu, cv, [] { return true; });
  }
  // Ends a lingering consumer's pause now (someone waits for it); true when this call did, and the
  // caller signals `cv` (it may hold the consumer's lock).
  bool end_linger() noexcept {
    state s = state::lingering;
    return state_.compare_exchange_strong(s, state::busy, std::memory_order_seq_cst);
  }

  // ---- the consumer, holding `lk` ----
  // Waits on `cv` until `ready()`. A producer that read an earlier sleep's announcement may signal
  // this one for an item already taken: the signal ends the wait all the same (the state is busy
  // again, and a producer that sees busy signals nobody), so it is announced once more.
  template <class Ready>
  void sleep(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Ready ready) {
    do {
      state_.store(state::asleep, std::memory_order_seq_cst);  // before the last look at the queue
      cv.wait(lk, [&] { return state_.load(std::memory_order_relaxed) != state::asleep || ready(); });
      state_.store(state::busy, std::memory_order_seq_cst);
    } while (!ready());
  }
  // Waits on `cv` up to `pause` unless `ready()` holds at once; producers signal only a deep queue.
  template <class Ready>
  void linger(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::microseconds pause,
              Ready ready) {
    state_.store(state::lingering, std::memory_order_seq_cst);  // before the last look at the queue
    if (!ready()) cv.wait_for(lk, pause);
    state_.store(state::busy, std::memory_order_seq_cst);
  }

 private:
  enum class state : std::uint8_t { busy, lingering, asleep };

  template <class Deep>
  [[gnu::noinline]] void wake_from(state s, std::mutex& mu, std::condition_variable& cv, Deep& deep) {
    if (s == state::lingering && !deep()) return;
    if (!state_.compare_exchange_strong(s, state::busy, std::memory_order_seq_cst)) return;
    {
      std::lock_guard lk(mu);
    }  // the consumer is waiting once it let the lock go
    cv.notify_one();
  }

  std::atomic<state> state_{state::busy};
};

}  // namespace qf
