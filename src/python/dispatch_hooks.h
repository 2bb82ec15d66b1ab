// What callable-sink dispatch needs of the interpreter: the registry of core/dispatch/registry.h
// over Python callables (its hooks and its lock), and what a generation's worker does with the
// interpreter (delivery_hooks); the classes over them are in dispatch.h.
//
// Ownership: a `CallableDispatcher` owns its `dispatcher_state`; each generation is shared by its
// `DispatchChannel` objects, the state's generation list and its worker thread, and the worker
// holds the state only weakly, so a running worker never keeps a dropped dispatcher alive.
// Python references live in `callable_sink` entries (copied into the records that captured them)
// and in the deferred finalizers.
//
// Threads: every method may be called from any thread at once. A thread blocked on the registry
// lock detaches. Every wait for a worker (a drain, a blocked enqueue, a channel flush) happens
// detached, in slices between which the pending signal handlers run (interruptible_wait).
//
// Workers: a generation's worker attaches to the interpreter only to deliver, under an interpreter
// guard, and lets go between batches at least every 10 ms, so an idle worker never delays
// interpreter shutdown and a busy one delays it by about that plus the batch in hand (atexit
// handlers run before guards are refused, so they can still drain). A worker that cannot attach
// because the interpreter is finalizing gives its generation up (as a stall would) and ends; its
// waiters return. When a wait abandons a generation whose worker is stuck in a sink, the waiter
// closes that worker's guard on its behalf, so the stuck thread cannot keep the interpreter from
// finalizing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/dispatch/generation.h"
#include "core/dispatch/registry.h"
#include "core/host_mutex.h"
#include "python/classes.h"

namespace qf::py {

using callable_sink = qf::dispatch::sink<ref>;
using captured_sinks = qf::dispatch::captured_sinks<ref>;
using delivery_record = qf::dispatch::delivery_record<ref>;

struct registry_hooks;
using dispatcher_state = qf::dispatch::registry<registry_hooks>;

// What a generation's worker does with records: call the sinks, count failures, release
// reservations. Its attach/detach hold an interpreter guard only while the worker delivers.
class delivery_hooks {
 public:
  using record = delivery_record;

  // Takes over `view` (closed with the hooks).
  delivery_hooks(std::weak_ptr<dispatcher_state> state, PyInterpreterView* view) noexcept;
  ~delivery_hooks();
  delivery_hooks(const delivery_hooks&) = delete;
  delivery_hooks& operator=(const delivery_hooks&) = delete;

  bool attach() noexcept;
  bool renew() noexcept;
  void detach() noexcept;
  void deliver(record& r, const std::atomic<bool>& abandon) noexcept;
  void release(record& r) noexcept;
  void abandoned() noexcept;
  // A delivered record kept as a spare: its line emptied, its capacity kept unless it is large.
  std::size_t recycle(record& r) noexcept;

 private:
  std::weak_ptr<dispatcher_state> state_;
  PyInterpreterView* view_;
  // The guard of the current delivery span; whoever takes it out (the worker when it detaches, or
  // an abandoning waiter) closes it.
  std::atomic<PyInterpreterGuard*> guard_{nullptr};
  PyThreadStateToken* token_ = nullptr;
  std::chrono::steady_clock::time_point attached_at_{};
  // How long a worker stays attached across consecutive batches before letting go once.
  static constexpr std::chrono::milliseconds renew_interval{10};
};

using dispatch_generation = qf::dispatch::generation<delivery_hooks>;

// The interpreter as a host_mutex sees it.
struct interpreter_host {
  bool attached() const noexcept { return PyThreadState_GetUnchecked() != nullptr; }
  detached_scope detach() const noexcept { return detached_scope(); }
};

// The registry lock: blocking on it detaches, so a thread waiting for it never holds up one that
// needs the interpreter while it holds the lock (or a collection that stops the world), and it
// re-attaches only with the lock let go. The garbage collector only tries it.
using registry_mutex = qf::host_mutex<interpreter_host>;

// What the registry needs of Python: references as its callables, DispatchChannel objects as the
// handles on its generations, and detaching around its waits. Every registry operation runs
// attached, so the references it copies and drops are safe to touch.
struct registry_hooks {
  using callable = ref;
  using channel = ref;  // a DispatchChannel object
  using mutex = registry_mutex;
  using generation = dispatch_generation;

  qf::result<std::shared_ptr<generation>> spawn(std::shared_ptr<qf::dispatch::generation_order> order,
                                                std::uint64_t capacity, std::weak_ptr<dispatcher_state> state,
                                                ref& spare);
  bool same(const ref& a, const ref& b) const noexcept { return a.get() == b.get(); }
  void finalize(const ref& f) noexcept;
  interruptible_wait detach() noexcept { return interruptible_wait(); }
};

// The value of a `DispatchChannel` object. Empty only between its creation and the spawn that
// fills it, under the registry lock.
struct channel {
  std::shared_ptr<dispatch_generation> gen;
};

// Counts a sink call that raised `exc` and warns at the thresholds .
void count_sink_error(dispatcher_state& st, PyObject* exc) noexcept;

// Calls a removed sink's finalizer that became due; what it raises goes to sys.unraisablehook.
void run_deferred_finalizer(PyObject* f) noexcept;

// A UserWarning with NULs escaped; a warning that raises goes to sys.unraisablehook instead.
void issue_warning(std::string message, int stack_level) noexcept;

}  // namespace qf::py
