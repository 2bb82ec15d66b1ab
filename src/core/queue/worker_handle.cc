/*
 * Ends the handle's worker thread in one way for the destructor and for join: a thread joins
 * unless the call runs on the worker itself, where it detaches instead. join takes the thread out
 * under the lock and waits for it after letting the lock go.
 */
#include "core/queue/worker_handle.h"

namespace qf {
namespace {

void join_or_detach(std::thread& t) {
  if (!t.joinable()) return;
  // A std::thread cannot join itself (join would throw std::system_error), so the worker, reaching
  // here through its owner's last reference, detaches.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

worker_handle::~worker_handle() {
  if (!thread_ || !thread_->joinable()) return;
  if (leaked_.load(std::memory_order_relaxed) || birth_.forked_since()) {
    // Even detaching would act on a thread of the parent's.
    leak_after_fork(*thread_);
    return;
  }
  join_or_detach(*thread_);
}

void worker_handle::join() {
  std::optional<std::thread> t;
  {
    std::lock_guard lk(mu_);
    // Joining outside the lock keeps held and let_go from blocking on a running worker; a second
    // join finds nothing and returns.
    t = std::exchange(thread_, std::nullopt);
  }
  if (t) join_or_detach(*t);
}

void worker_handle::let_go() noexcept {
  std::lock_guard lk(mu_);
  // Destroying a joinable std::thread calls std::terminate, so the thread is detached before the
  // optional is reset.
  if (thread_ && thread_->joinable()) thread_->detach();
  thread_.reset();
}

bool worker_handle::held() const {
  std::lock_guard lk(mu_);
  return thread_.has_value();
}

}  // namespace qf
