// A producer thread's spares: emptied items taken from one queue's spare pool a few at a time, so
// that a producer takes the pool's lock once per several items rather than for each. A thread
// keeps one stash per item type; the items of another queue are let go when the thread takes from
// this one (each pool keeps its own bounds).
//
// Threads: each thread has its own stash; the pool it refills from is shared, under its lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace qf {

// A queue's name in a thread's stash: unique in the process.
inline std::uint64_t new_stash_owner() noexcept {
  static constinit std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class T, std::size_t N = 16>
class spare_stash {
 public:
  // Replaces `item` with a spare of `owner`'s when the stash holds one.
  static bool take(std::uint64_t owner, T& item) noexcept {
    spare_stash* s = current_;
    if (s == nullptr || s->owner_ != owner || s->count_ == 0) return false;
    item = std::move(s->items_[--s->count_]);
    return true;
  }
  // Refills this thread's stash for `owner` from its spare pool (queue/spare_pool.h), under the
  // lock `mu` that guards the pool, taken only when the pool holds anything; then takes one as
  // `take` does. False when there was none (or no stash could be made).
  template <class Pool>
  static bool refill_and_take(std::uint64_t owner, T& item, Pool& pool, std::mutex& mu) {
    if (!pool.any_kept()) return false;
    std::lock_guard lk(mu);
    spare_stash* s = current_ != nullptr ? current_ : make();
    if (s == nullptr) return false;
    if (s->owner_ != owner) {
      for (std::uint32_t i = 0; i < s->count_; ++i) s->items_[i] = T();
      s->count_ = 0;
      s->owner_ = owner;
    }
    while (s->count_ < N && pool.take(s->items_[s->count_])) ++s->count_;
    if (s->count_ == 0) return false;
    item = std::move(s->items_[--s->count_]);
    return true;
  }

 private:
  [[gnu::noinline]] static spare_stash* make() noexcept {
    try {
      owned_ = std::make_unique<spare_stash>();
    } catch (...) {
      return nullptr;  // no stash, no spares: the producer makes its next item itself
    }
    return current_ = owned_.get();
  }

  std::uint64_t owner_ = 0;
  std::uint32_t count_ = 0;
  std::array<T, N> items_{};
  // Reached through a plain pointer, which needs no guard of its own on every item; its owner
  // frees the stash when the thread ends.
  static inline thread_local spare_stash* current_ = nullptr;
  static inline thread_local std::unique_ptr<spare_stash> owned_;
};

}  // namespace qf
