/*
 * Holds each thread's callback depth in a function-local thread_local, starting at zero.
 */
#include "core/dispatch/callback.h"

namespace qf::dispatch {

std::uint32_t& callback_depth() noexcept {
  thread_local std::uint32_t depth = 0;
  return depth;
}

}  // namespace qf::dispatch
