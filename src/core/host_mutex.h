// A mutex for threads that belong to a host which can stop them at any moment while they are
// attached to it (an interpreter: a stop-the-world pause, or a finalizing interpreter that never
// lets a daemon thread back in).
//
// A thread that must wait for the lock lets its host go first, so it never holds up a thread that
// needs the host while holding the lock. It waits until the lock is free and lets it go again
// before re-attaching, then tries once more: re-attaching may block for good, and it must never
// block holding the lock. (A mutex that hands itself to a parked waiter, as CPython's PyMutex
// does, would have the waiter re-attach while holding it.)
//
// The host comes from `Host`:
//
//   struct Host {
//     bool attached();  // the calling thread is attached now
//     auto detach();    // a scope detached from the host for its lifetime; re-attaches on exit
//   };
//
// Threads: any. `try_lock` never waits (a garbage collector that stopped the world must not wait
// for a thread it stopped). No fairness beyond the std::mutex underneath.
#pragma once

#include <mutex>
#include <utility>

namespace qf {

template <class Host>
class host_mutex {
 public:
  explicit host_mutex(Host host = Host{}) noexcept(noexcept(Host(std::move(host)))) : host_(std::move(host)) {}

  void lock() {
    if (mu_.try_lock()) return;
    if (!host_.attached()) return mu_.lock();
    do {
      auto away = host_.detach();
      std::lock_guard free_now(mu_);  // free once we hold it; let go before `away` re-attaches
    } while (!mu_.try_lock());
  }
  bool try_lock() noexcept { return mu_.try_lock(); }
  void unlock() noexcept { mu_.unlock(); }

 private:
  std::mutex mu_;
  [[no_unique_address]] Host host_;
};

}  // namespace qf
