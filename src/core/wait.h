// Long waits in slices, so that a waiting thread's host can see to its own affairs while it waits.
//
// A waiter that passes a `wait_poll` waits on its condition variable at most one slice at a time;
// whenever a slice has run out, the poll's host check runs with the core lock released, and when it
// says so the wait ends early. The Python binding runs the pending signal handlers there, so
// Ctrl-C reaches a thread that waits for a stuck sink. An interrupted wait gives nothing up: what
// it waited for stays queued, and its caller reports the interruption its own way (the poll stays
// `fired`). Deadlines (stall bounds) are the caller's and are measured across slices as before.
//
// Threads: a poll belongs to the one thread that waits with it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/duration.h"

namespace qf {

class wait_poll {
 public:
  using clock = std::chrono::steady_clock;

  explicit wait_poll(std::chrono::nanoseconds slice) noexcept
      : slice_(std::chrono::duration_cast<clock::duration>(slice)), due_(clock::now() + slice_) {}
  wait_poll(const wait_poll&) = delete;
  wait_poll& operator=(const wait_poll&) = delete;

  // The host ended the wait; every later wait with this poll returns at once.
  bool fired() const noexcept { return fired_; }
  // When the host is next due a look.
  clock::time_point due() const noexcept { return due_; }

  // Looks, when a look is due (no core lock may be held); false once the host ended the wait.
  bool keep_waiting() noexcept {
    if (fired_) return false;
    const clock::time_point now = clock::now();
    if (now < due_) return true;
    fired_ = host_interrupts();
    due_ = clock::now() + slice_;
    return !fired_;
  }

 protected:
  ~wait_poll() = default;
  // The host's look between two slices: true ends the wait.
  virtual bool host_interrupts() noexcept = 0;

 private:
  clock::duration slice_;
  clock::time_point due_;
  bool fired_ = false;
};

// The poll a wait scope provides: the scope itself when it is one, otherwise none (plain waits).
template <class Scope>
wait_poll* poll_of(Scope& scope) noexcept {
  if constexpr (std::is_base_of_v<wait_poll, Scope>) {
    return &scope;
  } else {
    return nullptr;
  }
}

// One step of a wait on `cv`: returns when notified (or spuriously), at `deadline`, or at the end
// of the poll's slice, after the poll's look (run with `lk` released). False when the poll ended
// the wait. Callers test their condition and their deadline again after every step.
inline bool wait_slice(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                       std::optional<wait_poll::clock::time_point> deadline, wait_poll* poll) {
  if (poll == nullptr) {
    if (deadline)
      cv.wait_until(lk, *deadline);
    else
      cv.wait(lk);
    return true;
  }
  if (poll->fired()) return false;
  const wait_poll::clock::time_point until = deadline ? std::min(*deadline, poll->due()) : poll->due();
  cv.wait_until(lk, until);
  if (wait_poll::clock::now() < poll->due()) return true;
  lk.unlock();
  const bool go_on = poll->keep_waiting();
  lk.lock();
  return go_on;
}

// How a wait for progress ended.
enum class wait_end : std::uint8_t {
  done,         // `pending` turned false
  stalled,      // no progress for the stall bound: the caller gives the stuck worker up
  interrupted,  // the poll's host ended the wait; nothing was given up
};

// The stall rule every drain waits by: waits on `cv` while `pending()`, bounded by `stall` of time
// without progress (none: no bound). Progress is `progress()`, a count read at each wake-up; when
// it has moved, the bound runs again from `last_progress()`, the moment it moved as the worker
// dated it (never before `start`), so a line finished just after the wait began cannot stretch
// the wait to twice the bound. An interrupted wait never counts as a stall.
template <class Pending, class Progress, class LastProgress>
wait_end wait_with_stall(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         wait_poll::clock::time_point start, stall_bound stall, wait_poll* poll, Pending pending,
                         Progress progress, LastProgress last_progress) {
  std::optional<wait_poll::clock::time_point> deadline;
  if (stall) deadline = deadline_after(start, *stall);
  auto seen = progress();
  while (pending()) {
    if (poll != nullptr && poll->fired()) return wait_end::interrupted;
    if (deadline && wait_poll::clock::now() >= *deadline) return wait_end::stalled;
    if (!wait_slice(cv, lk, deadline, poll)) return wait_end::interrupted;
    if (!stall) continue;
    if (const auto now_seen = progress(); now_seen != seen) {
      seen = now_seen;
      deadline = deadline_after(std::max(start, last_progress()), *stall);
    }
  }
  return wait_end::done;
}

}  // namespace qf
