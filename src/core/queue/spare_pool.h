// Emptied items of a queue kept for its producers to reuse, so that in the steady state neither the
// producer nor the worker allocates or frees one per item.
//
// The worker offers each item it is done with, with the bytes it holds (0: not worth keeping); the
// pool keeps it while under its bounds: at most `count` ordinary items and, beside them, big ones
// (over `big_bytes` each), at most `bytes` in all, so a burst of large items cannot stay pinned. A
// producer takes one back when it hands an item over; one whose item had to be big gets a big one.
// An idle worker trims the pool to the demand since its last trim: the ordinary items taken (at
// least `kept_idle`), the big items that came.
//
// A pool whose items are small by construction (its owner keeps none over a few KiB, and only a
// few) is not `Weighed`: it counts its items and nothing more, and its producers pay no more than
// for a vector's push and pop.
//
// Not synchronized: the owner's lock guards it, but for `any_kept`, which producers read without
// it to skip taking the lock for nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace qf {

template <class T, bool Weighed = true>
class spare_pool {
 public:
  struct bounds {
    std::size_t count;                                                // ordinary items kept
    std::size_t bytes = std::numeric_limits<std::size_t>::max();      // all items' bytes together
    std::size_t big_bytes = std::numeric_limits<std::size_t>::max();  // an item over this is big
    std::size_t kept_idle = 0;                                        // ordinary items a trim always keeps
  };

  explicit spare_pool(bounds b) : bounds_(b) {}

  // Keeps `item` (moved from) when the bounds allow; false leaves it to the caller. Never throws: a
  // pool that cannot grow keeps nothing more.
  bool keep(T& item, std::size_t bytes) noexcept {
    if constexpr (!Weighed) {
      if (bytes == 0 || small_.size() >= bounds_.count || (small_.size() == small_.capacity() && !grow(small_)))
        return false;
      if (small_.empty()) kept_hint_.store(true, std::memory_order_relaxed);
      small_.emplace_back(std::move(item), bytes);
      return true;
    }
    const bool big = bytes > bounds_.big_bytes;
    if (bytes == 0 || (!big && small_.size() >= bounds_.count)) return false;
    if (bytes_ + bytes > bounds_.bytes) return false;
    std::vector<kept>& to = big ? big_ : small_;
    if (to.size() == to.capacity() && !grow(to)) return false;
    if (to.empty()) kept_hint_.store(true, std::memory_order_relaxed);
    to.emplace_back(std::move(item), bytes);  // within the capacity: cannot throw
    bytes_ += bytes;
    return true;
  }
  // Replaces `item` with a kept one: a big one for a producer that wants one, when there is one,
  // else an ordinary one. False when none is kept (`item` is left as it was).
  bool take(T& item, bool want_big = false) noexcept {
    if constexpr (!Weighed) {
      if (small_.empty()) return false;
      item = std::move(small_.back().item);
      small_.pop_back();
      if (small_.empty()) kept_hint_.store(false, std::memory_order_relaxed);
      return true;
    }
    if (want_big && !big_.empty()) {
      pop(big_, item);
      return true;
    }
    if (small_.empty()) return false;
    pop(small_, item);
    ++taken_;
    return true;
  }
  // A big item came: the demand the big ones are trimmed to.
  void note_big() noexcept { ++big_seen_; }
  // Cuts the pool down to the demand since the last trim, and shrinks the ordinary items' vector once
  // it is mostly empty.
  void trim() noexcept
    requires Weighed
  {
    drop_beyond(small_, std::max(std::exchange(taken_, 0), bounds_.kept_idle));
    drop_beyond(big_, std::exchange(big_seen_, 0));
    kept_hint_.store(size() != 0, std::memory_order_relaxed);
    if (small_.capacity() > 4 * std::max<std::size_t>(bounds_.kept_idle, 16) && small_.size() < small_.capacity() / 4) {
      try {
        small_.shrink_to_fit();
      } catch (...) {
        // Shrinking is only a saving; the vector stays as it was.
      }
    }
  }
  // Reserves room for `n` ordinary items, so keeping them later never allocates. False when it
  // cannot (the pool still keeps what it can).
  bool reserve(std::size_t n) noexcept {
    try {
      small_.reserve(std::min(n, bounds_.count));
      return true;
    } catch (...) {
      return false;
    }
  }
  std::size_t size() const noexcept { return small_.size() + big_.size(); }
  // Whether the pool held anything at its last change: read from any thread, without the lock.
  bool any_kept() const noexcept { return kept_hint_.load(std::memory_order_relaxed); }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  struct kept {
    T item;
    std::size_t bytes;
  };
  // The hint is written only when the pool turns empty or not: a store for every item would write
  // the line producers read for nothing.
  void pop(std::vector<kept>& from, T& item) noexcept {
    item = std::move(from.back().item);
    bytes_ -= from.back().bytes;
    from.pop_back();
    if (from.empty() && small_.empty() && big_.empty()) kept_hint_.store(false, std::memory_order_relaxed);
  }
  static bool grow(std::vector<kept>& v) noexcept {
    try {
      v.reserve(std::max<std::size_t>(8, v.capacity() * 2));
      return true;
    } catch (...) {
      return false;
    }
  }
  void drop_beyond(std::vector<kept>& from, std::size_t keep) noexcept {
    while (from.size() > keep) {
      bytes_ -= from.back().bytes;
      from.pop_back();
    }
  }

  bounds bounds_;
  std::vector<kept> small_;
  std::vector<kept> big_;
  std::size_t bytes_ = 0;
  std::size_t taken_ = 0;
  std::size_t big_seen_ = 0;
  std::atomic<bool> kept_hint_{false};
};

}  // namespace qf
