// What a forked child's registry continues with: a copy of the registrations, published after
// every change to them, and read back by `registry::fork_child`.
//
// A forked child has only the thread that forked, so a lock some other thread held at the fork
// stays held for good: the registry lock, and also the internal lock of an atomic that is not
// lock-free (std::atomic<std::shared_ptr> in libstdc++ is not). So the current snapshot is held
// shared under the registry lock and mirrored as a plain atomic pointer, which the child reads
// without any lock.
//
// Ownership: `fork_snapshot` owns the current snapshot, immutable once published. `publish` hands
// back the previous one, which the caller drops only after letting the registry lock go, so the
// mirror never points at a snapshot being freed.
//
// Threads: `publish` and `current` under the registry lock; `in_child` under no lock, in a forked
// child before it starts threads.
//
// Failures: none; the caller builds the snapshot (which may throw std::bad_alloc).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/dispatch/sink.h"

namespace qf::dispatch {

template <class Callable>
struct registry_snapshot {
  std::vector<sink<Callable>> configured;
  std::vector<sink<Callable>> runtime;  // token order
  std::vector<Callable> finalizers;     // deferred, due in a child: it delivers no parent's record
  std::int64_t next_token;
  std::uint64_t maxsize;
};

template <class Callable>
class fork_snapshot {
 public:
  using snapshot = registry_snapshot<Callable>;
  using pointer = std::shared_ptr<const snapshot>;

  fork_snapshot() = default;
  fork_snapshot(const fork_snapshot&) = delete;
  fork_snapshot& operator=(const fork_snapshot&) = delete;

  // Makes `next` current and returns the previous one.
  [[nodiscard]] pointer publish(pointer next) noexcept {
    published_.store(next.get(), std::memory_order_release);
    return std::exchange(current_, std::move(next));
  }
  // Under the registry lock: the current snapshot (null before the first publish).
  const pointer& current() const noexcept { return current_; }
  // In a forked child: the published snapshot, not owned. Copying `current` would need the lock,
  // and nothing in the child frees the published snapshot while its only thread is here.
  pointer in_child() const noexcept { return pointer(pointer(), published_.load(std::memory_order_acquire)); }

 private:
  pointer current_;
  std::atomic<const snapshot*> published_{nullptr};  // mirrors current_
  static_assert(std::atomic<const snapshot*>::is_always_lock_free);
};

}  // namespace qf::dispatch
