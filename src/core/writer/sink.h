// What a line writer writes to: the `sink` interface its worker calls, the descriptor board a sink
// keeps naming its open descriptors on (for a forked child), and the message store of the memory
// sinks. The concrete sinks are in sinks.h; the writer that feeds them in line_writer.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace qf {

// The descriptors a writer's sink holds open, published without a lock so that a forked child,
// whose copy of the sink never runs again, can close its inherited copies (an flock belongs to
// the open file description, which the child shares: a copy kept open keeps the lock of a parent
// that died holding it). A sink publishes a descriptor before using it and withdraws it before
// closing it, so the board never names a descriptor it closed; a few slots suffice (a sink holds
// two, three while it moves to a new lock file), one beyond them stays unpublished.
class descriptor_board {
 public:
  descriptor_board() noexcept {
    for (auto& slot : slots_) slot.store(-1, std::memory_order_relaxed);
  }
  void publish(int fd) noexcept;
  void withdraw(int fd) noexcept;
  // Closes every published descriptor, once.
  void close_all() noexcept;

 private:
  std::array<std::atomic<int>, 6> slots_;
};

// A destination for lines, used only by its writer's worker thread. Error texts are counted and
// discarded by the worker, never shown.
class sink {
 public:
  virtual ~sink() = default;
  // May take the line (move it out); what it leaves behind is reused for a later line, so a sink
  // that only reads it costs the producers no allocation.
  virtual result<void> write(std::string& line) = 0;
  // For callers with a line of their own to give away (tests, composites).
  result<void> write(std::string&& line) { return write(line); }
  virtual result<void> flush() = 0;
  // Failures absorbed internally since the last call (a composite whose write succeeded although
  // a child failed); resets the count. Sinks without children always return 0.
  virtual std::uint64_t take_error_count() { return 0; }
  // Called once, before the worker starts: a sink that opens descriptors of its own keeps `board`
  // naming them (standard output is not its own).
  virtual void share_descriptors(const std::shared_ptr<descriptor_board>& board) { static_cast<void>(board); }
};

// The lines kept by the memory sinks, shared between the writer handle and its sink. Never cleared.
class message_store {
 public:
  void append(std::string line);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qf
