// The per-thread callback marker: non-zero while the thread runs a callable sink.
//
// A thread inside a sink must neither feed nor wait for its own dispatch worker: records it logs
// bypass callable delivery, and every dispatch-side wait returns at once. Dispatch workers hold
// depth 1 for their whole life; Python code that runs sink-like work raises and lowers it.
// Thread-local, so no synchronization; 0 in every new thread.
#pragma once

#include <cstdint>

namespace qf::dispatch {

// The calling thread's depth, read and written in place.
std::uint32_t& callback_depth() noexcept;

inline bool in_callback() noexcept { return callback_depth() != 0; }
inline void enter_callback() noexcept { ++callback_depth(); }  // wraps at 32 bits
inline void exit_callback() noexcept {
  std::uint32_t& d = callback_depth();
  if (d != 0) --d;
}

}  // namespace qf::dispatch
