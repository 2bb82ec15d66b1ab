// A vector whose first N elements live inline, for the short per-call lists of the hot path
// (a record's fields, a dict's entries, a conversion's path) that should cost no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace qf {

template <class T, std::size_t N>
class small_vector {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return i < N ? inline_[i] : spill_[i - N]; }
  const T& operator[](std::size_t i) const noexcept { return i < N ? inline_[i] : spill_[i - N]; }
  T& back() noexcept { return (*this)[size_ - 1]; }

  void push_back(T v) {
    if (size_ < N) {
      inline_[size_] = std::move(v);
    } else {
      spill_.push_back(std::move(v));
    }
    ++size_;
  }
  void pop_back() noexcept {
    if (size_ > N) {
      spill_.pop_back();
    } else {
      inline_[size_ - 1] = T();
    }
    --size_;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

}  // namespace qf
