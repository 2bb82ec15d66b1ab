// A vector whose first N elements live inline, for the short per-call lists of the hot path
// (a record's fields, a dict's entries) that should cost no allocation. The inline slots are raw
// storage: only the elements in use are constructed and destroyed (a record's 32 field slots
// cost ~1,200 instructions per call when every slot was built and torn down).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qf {

template <class T, std::size_t N>
class small_vector {
 public:
  small_vector() noexcept = default;
  small_vector(const small_vector&) = delete;
  small_vector& operator=(const small_vector&) = delete;
  ~small_vector() { std::destroy_n(slots(), size_ < N ? size_ : N); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return i < N ? slots()[i] : spill_[i - N]; }
  const T& operator[](std::size_t i) const noexcept { return i < N ? slots()[i] : spill_[i - N]; }

  // How many elements fit without allocating; reserve makes room for `n` in all.
  std::size_t capacity() const noexcept { return N + spill_.capacity(); }
  void reserve(std::size_t n) {
    if (n > N) spill_.reserve(n - N);
  }

  void push_back(T v) {
    if (size_ < N) {
      std::construct_at(slots() + size_, std::move(v));
    } else {
      spill_.push_back(std::move(v));
    }
    ++size_;
  }

 private:
  T* slots() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* slots() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

  alignas(T) unsigned char storage_[N * sizeof(T)];
  std::size_t size_ = 0;
  std::vector<T> spill_;
};

}  // namespace qf
