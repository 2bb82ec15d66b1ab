// An append cursor over a std::string, for the writers of one line: room is claimed with one
// comparison and filled through a pointer, and the string's size is set once, when the cursor
// closes, instead of after every piece (a JSON record is some forty pieces).
//
// While the cursor is open the string holds its whole capacity, the bytes past the cursor
// unwritten; nothing else may use the string until the cursor closes (at its end of life).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qf {

class line_out {
 public:
  explicit line_out(std::string& s) : s_(s) {
    const std::size_t used = s.size();
    open(std::max(s.capacity(), used + 64));
    p_ = s_.data() + used;
  }
  ~line_out() { s_.resize(size()); }
  line_out(const line_out&) = delete;
  line_out& operator=(const line_out&) = delete;

  // Room for `n` more bytes at the cursor; write them, then commit the new end.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void commit(char* end) noexcept { p_ = end; }
  std::size_t available() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  void push_back(char c) { *room(1) = c, ++p_; }
  void append(std::string_view text) {
    if (text.empty()) return;  // an empty view may have no data: not for memcpy
    std::memcpy(room(text.size()), text.data(), text.size());
    p_ += text.size();
  }
  void append(std::size_t n, char c) {
    std::memset(room(n), c, n);
    p_ += n;
  }

  std::size_t size() const noexcept { return static_cast<std::size_t>(p_ - s_.data()); }
  // Cuts what was written after `n` bytes (an error's partial output).
  void truncate(std::size_t n) noexcept { p_ = s_.data() + n; }

 private:
  void open(std::size_t capacity) {
    s_.resize_and_overwrite(capacity, [](char*, std::size_t n) noexcept { return n; });
    end_ = s_.data() + s_.size();
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = size();
    s_.resize(used);
    open(std::max(s_.capacity() * 2, used + n));
    p_ = s_.data() + used;
  }

  std::string& s_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Runs `write` on a cursor over `text`, for a caller that writes one piece onto a string.
template <class Write>
void write_onto(std::string& text, Write&& write) {
  line_out out(text);
  write(out);
}

}  // namespace qf
