// A sink for writer tests: records lines and flushes, fails on demand, can be held inside a write
// (a gate) or slowed down, and lets the test wait, bounded, for the worker to reach a write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/writer/line_writer.h"

namespace qf::test {

// Shared between the test and the sink (which the worker owns).
struct recording_state {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::uint64_t writes = 0;
  std::uint64_t flushes = 0;
  bool fail_writes = false;
  bool gate_closed = false;  // writes wait inside the sink until the gate opens
  std::uint64_t waiting_in_write = 0;
  std::chrono::milliseconds delay{0};  // every write takes this long

  void close_gate();
  void open_gate();
  // Waits (at most `limit`) until the worker sits inside a gated write.
  bool wait_for_blocked_write(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<std::string> snapshot();
};

class recording_sink final : public sink {
 public:
  explicit recording_sink(std::shared_ptr<recording_state> state) : state_(std::move(state)) {}
  using sink::write;
  result<void> write(std::string& line) override;
  result<void> flush() override;

 private:
  std::shared_ptr<recording_state> state_;
};

// Leak checkers see the handles a fork-abandoned writer leaks on purpose; allocations made while
// this is alive are not reported.
class leak_check_pause {
 public:
  leak_check_pause();
  ~leak_check_pause();
};

}  // namespace qf::test
