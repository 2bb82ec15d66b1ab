// The dict watcher, the epochs it bumps and the holders that decide when a dict is unwatched.
#include "python/field_cache/dict_watch.h"

#include <array>
#include <atomic>

#include "core/queue/spin.h"

namespace qf::py::dict_watch {

std::array<std::atomic<std::uint64_t>, detail::buckets> detail::epochs{};
std::atomic<int> detail::watcher{-1};

namespace {

using detail::bucket_of;
using detail::buckets;
using detail::epochs;
using detail::watcher;

// Slots of every thread that hold a dict of each bucket. A slot that lets its dict go may unwatch
// it only while no other slot holds a dict of its bucket: another's run of it may still be current.
std::array<std::atomic<std::uint32_t>, buckets> holders{};

std::atomic<PyInterpreterState*> watcher_interpreter{nullptr};  // the interpreter it was added to

std::atomic<std::uint64_t>& epoch_of(const PyObject* dict) noexcept { return epochs[bucket_of(dict)]; }
std::atomic<std::uint32_t>& holders_of(const PyObject* dict) noexcept { return holders[bucket_of(dict)]; }

// On the free-threaded build a slot letting a dict go judges it alive (no event since its watch)
// and unwatches it under its bucket's lock, which the bump takes too: a deallocation's event, sent
// before the dict is freed, waits for that judgment to be acted on. Held for a few instructions
// and never while waiting for anything else, so a spin lock; taken inside the dict's section.
class bucket_lock {
 public:
#ifdef Py_GIL_DISABLED
  explicit bucket_lock(const PyObject* dict) noexcept : flag_(locks[bucket_of(dict)]) {
    while (flag_.test_and_set(std::memory_order_acquire)) cpu_relax();
  }
  ~bucket_lock() { flag_.clear(std::memory_order_release); }

 private:
  static inline std::array<std::atomic_flag, buckets> locks{};
  std::atomic_flag& flag_;
#else
  explicit bucket_lock(const PyObject*) noexcept {}  // the GIL already orders both sides
#endif
};

// Runs on the thread changing the dict, before the change (inside the dict's critical section on
// the free-threaded build). After the bump every run made from the dict is stale, on every thread,
// so the dict is unwatched at once: the program's own later changes to it, and its deallocation,
// cost nothing more.
int on_dict_event(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
  {
    const bucket_lock lk(dict);
    epoch_of(dict).fetch_add(1);
  }
  (void)PyDict_Unwatch(watcher.load(std::memory_order_relaxed), dict);  // fails only for a bad id
  return 0;
}

}  // namespace

void start() noexcept {
  if (watcher.load() >= 0) return;
  const int id = PyDict_AddWatcher(on_dict_event);
  if (id < 0) {
    PyErr_Clear();  // every watcher taken: the records go without runs
    return;
  }
  watcher_interpreter.store(PyInterpreterState_Get(), std::memory_order_relaxed);
  watcher.store(id);
}

void hold(const PyObject* dict) noexcept { holders_of(dict).fetch_add(1); }

std::optional<std::uint64_t> watch(PyObject* dict) noexcept {
  std::optional<std::uint64_t> epoch;
  Py_BEGIN_CRITICAL_SECTION(dict);
  if (PyDict_Watch(watcher.load(std::memory_order_relaxed), dict) == 0) epoch = epoch_of(dict).load();
  Py_END_CRITICAL_SECTION();
  if (!epoch) PyErr_Clear();
  return epoch;
}

// A slot of another thread taking the dict meanwhile (counted in the holders before it watches)
// finds it watched again, and the epoch moved past any it read before.
void release(const PyObject* dict, std::uint64_t epoch, bool watched) noexcept {
  const std::uint32_t left = holders_of(dict).fetch_sub(1) - 1;
  if (left != 0 || !watched || PyInterpreterState_Get() != watcher_interpreter.load(std::memory_order_relaxed)) return;
  PyObject* const d = const_cast<PyObject*>(dict);
  const int id = watcher.load(std::memory_order_relaxed);
  const bucket_lock lk(dict);
  if (!unchanged(dict, epoch)) return;  // the event came, and unwatched it
  (void)PyDict_Unwatch(id, d);
  if (holders_of(dict).load() != 0) {
    (void)PyDict_Watch(id, d);
    epoch_of(dict).fetch_add(1);
  }
}

}  // namespace qf::py::dict_watch
