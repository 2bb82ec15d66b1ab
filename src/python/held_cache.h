// This thread's caches for one record's rendering (the field runs, the fixed members, the line
// buffer), each held by one record at a time: a record rendered inside another's rendering (a
// conversion that logs) finds the cache held and goes without it, so the outer record's cache is
// never changed under it. The one rule of all three, kept here.
//
// Threads: a `per_thread` lives in thread-local storage; a hold is made and dropped on its thread.
#pragma once

#include <utility>

namespace qf::py {

template <class T>
struct per_thread {
  T value{};
  bool held = false;
};

template <class T>
class held_cache {
 public:
  held_cache() noexcept = default;
  // Holds `c` unless a record further out on this thread does.
  explicit held_cache(per_thread<T>& c) noexcept {
    if (c.held) return;
    c.held = true;
    held_ = &c;
  }
  ~held_cache() {
    if (held_ != nullptr) held_->held = false;
  }
  held_cache(held_cache&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  held_cache& operator=(held_cache&& other) noexcept {
    std::swap(held_, other.held_);
    return *this;
  }

  // The cache, or null when not held.
  T* get() const noexcept { return held_ != nullptr ? &held_->value : nullptr; }
  explicit operator bool() const noexcept { return held_ != nullptr; }

 private:
  per_thread<T>* held_ = nullptr;
};

}  // namespace qf::py
