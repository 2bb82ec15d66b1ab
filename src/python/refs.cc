#include "python/refs.h"

#include <atomic>
#include <memory>
#include <new>

namespace qf::py {

namespace {

// References dropped by threads that are not attached to the interpreter, released by the next
// thread that enters the module: a lock-free list, pushed onto and taken whole by one exchange, so
// a forked child can never inherit it locked by a thread that no longer exists.
struct deferred {
  PyObject* object;
  deferred* next;
};

constinit std::atomic<deferred*> deferred_head{nullptr};

}  // namespace

void defer_release(PyObject* p) noexcept {
  auto* node = new (std::nothrow) deferred{p, nullptr};
  // Out of memory while deferring: leaking one reference is the only safe choice here.
  if (node == nullptr) return;
  node->next = deferred_head.load(std::memory_order_relaxed);
  while (!deferred_head.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void release_deferred() noexcept {
  if (deferred_head.load(std::memory_order_relaxed) == nullptr) return;
  deferred* d = deferred_head.exchange(nullptr, std::memory_order_acquire);
  while (d != nullptr) {
    std::unique_ptr<deferred> node(d);
    d = d->next;
    Py_DECREF(node->object);
  }
}

}  // namespace qf::py
