// A growable ring of owned items, in FIFO order: the queue of a dispatch generation. The slots are
// a power of two, so an index wraps with a mask; the ring doubles when full and can give its slots
// back once it is empty (after a burst). Every index computation lives here.
//
// Not synchronized: its owner's lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace qf {

template <class T>
class ring {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Appends, moving `item` in; `item` is left as a moved-from T.
  void push(T& item) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & mask()] = std::move(item);
    ++size_;
  }
  // Moves the first `n` items (at most size()) to the end of `out`, in order.
  void take_front(std::size_t n, std::vector<T>& out) {
    n = std::min(n, size_);
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(slots_[(head_ + i) & mask()]));
    head_ = (head_ + n) & mask();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  // Once empty, gives the slots back when there are more than `keep`.
  void shrink_if_empty(std::size_t keep) {
    if (size_ == 0 && slots_.size() > keep) std::vector<T>().swap(slots_);
  }

 private:
  std::size_t mask() const noexcept { return slots_.size() - 1; }
  void grow() {
    std::vector<T> grown(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) & mask()]);
    slots_.swap(grown);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace qf
