// The handle of a queue's one worker thread. The owner starts it once, joins it when it closes or
// retires the queue, lets it go when it is stuck for good (the thread keeps what it holds alive and
// is never killed), and leaks it in a forked child, where the thread is not ours.
//
// Threads: every member may be called from any thread. The handle has a lock of its own, which an
// owner may take while holding its state lock (never the other way round) and which is never held
// while a thread is joined. `leak` and the destructor take no lock: in a forked child the thread
// that held it may be gone.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/fork.h"

namespace qf {

class worker_handle {
 public:
  worker_handle() = default;
  // Joins a worker still held, detaching instead when run on the worker itself (its owner's last
  // reference dropped there); leaks it after `leak` or in a forked child.
  ~worker_handle();
  worker_handle(const worker_handle&) = delete;
  worker_handle& operator=(const worker_handle&) = delete;

  // Runs `body` on a new thread. Throws std::system_error when no thread can be had.
  template <class F>
  void start(F&& body) {
    std::thread t(std::forward<F>(body));
    std::lock_guard lk(mu_);
    thread_.emplace(std::move(t));
  }
  // Waits for the worker to end (detaches when called on the worker itself); afterwards the handle
  // holds none. Idempotent.
  void join();
  // Gives up a stuck worker without waiting; afterwards the handle holds none.
  void let_go() noexcept;
  // For a forked child: the destructor leaves the thread object alone.
  void leak() noexcept { leaked_.store(true, std::memory_order_relaxed); }
  // A worker was started and has been neither joined nor let go.
  bool held() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::thread> thread_;
  std::atomic<bool> leaked_{false};
  const birth_process birth_;
};

}  // namespace qf
