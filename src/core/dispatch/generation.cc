/*
 * Tracks live generation ids in an ordered set under one mutex; leaving wakes every turn waiter.
 */
#include "core/dispatch/generation.h"

#include <string>

namespace qf::dispatch {

std::uint64_t generation_order::enter() {
  std::lock_guard lk(mu_);
  const std::uint64_t id = next_id_++;
  live_.insert(id);
  return id;
}

void generation_order::leave(std::uint64_t id) noexcept {
  bool removed;
  {
    std::lock_guard lk(mu_);
    removed = live_.erase(id) != 0;
  }
  if (removed) left_.notify_all();
}

void generation_order::wait_turn(std::uint64_t id) {
  std::unique_lock lk(mu_);
  // The set is ordered, so begin() is the oldest live id; an id that already left also stops
  // waiting.
  left_.wait(lk, [&] { return live_.empty() || !live_.contains(id) || *live_.begin() == id; });
}

}  // namespace qf::dispatch
