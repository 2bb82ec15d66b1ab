#include "python/lifecycle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/fork.h"

namespace qf::py {
namespace {

template <class T>
struct noted {
  std::vector<T> items;
  std::size_t prune_at = 64;

  // Amortised: the dead are swept whenever the list has doubled since the last sweep.
  void add(T item) {
    if (items.size() >= prune_at) {
      std::erase_if(items, [](const T& e) { return e.expired(); });
      prune_at = std::max<std::size_t>(64, items.size() * 2);
    }
    items.push_back(std::move(item));
  }
};

// A participant of the exit handler's first step: the object, and what the exit does with it.
struct participant {
  std::weak_ptr<void> object;
  void (*finish)(void* object);
  bool expired() const noexcept { return object.expired(); }
};

// The objects of this process. Created on first use, kept for the life of the process.
struct noted_set {
  const birth_process birth;
  std::mutex mu;
  noted<std::weak_ptr<qf::line_writer>> writers;
  std::array<noted<participant>, 2> participants;  // by exit_order

  // The living writers the exit flushes: a fork-abandoned writer is not this process's to touch,
  // and a paused one (memory only) holds nothing that outlives the process.
  std::vector<std::shared_ptr<qf::line_writer>> writers_to_flush() {
    std::vector<std::shared_ptr<qf::line_writer>> out;
    {
      std::lock_guard lk(mu);
      for (const auto& w : writers.items)
        if (auto p = w.lock()) out.push_back(std::move(p));
    }
    std::erase_if(out, [](const auto& w) { return w->abandoned() || w->metrics().paused; });
    return out;
  }
  // The living participants in exit order, with what to do with each.
  std::vector<std::pair<std::shared_ptr<void>, void (*)(void*)>> live_participants() {
    std::vector<std::pair<std::shared_ptr<void>, void (*)(void*)>> out;
    std::lock_guard lk(mu);
    for (const auto& list : participants)
      for (const participant& e : list.items)
        if (auto p = e.object.lock()) out.emplace_back(std::move(p), e.finish);
    return out;
  }
};

std::atomic<noted_set*> current_set{nullptr};

noted_set& set_here() {
  noted_set* s = current_set.load(std::memory_order_acquire);
  for (;;) {
    if (s != nullptr && !s->birth.forked_since()) return *s;
    // First use, or a forked child: the inherited set (and what it notes) is left as it is.
    auto* fresh = new noted_set;
    if (current_set.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
  }
}

// This process's set, if anything was noted here.
noted_set* set_of_this_process() noexcept {
  noted_set* s = current_set.load(std::memory_order_acquire);
  return s != nullptr && !s->birth.forked_since() ? s : nullptr;
}

// ---- the exit handler -------------------------------------------------------------------------

PyObject* finish_at_exit(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] {
    noted_set* s = set_of_this_process();
    if (s == nullptr) return none();
    // Dispatchers first, then the generations of those already gone: their sinks may still log to
    // the writers. An interrupt ends the whole sequence.
    for (const auto& [object, finish] : s->live_participants()) finish(object.get());
    if (interrupt_kept()) return none();
    std::vector<std::shared_ptr<qf::line_writer>> writers = s->writers_to_flush();
    run_interruptible([&](qf::wait_poll* poll) {
      for (const auto& w : writers) {
        if (poll->fired()) break;
        w->flush(exit_stall, poll);
      }
      writers.clear();  // the last reference of a writer dropped meanwhile: it closes here, detached
      return 0;
    });
    return none();
  });
}

PyMethodDef exit_def = {"_finish_at_exit", finish_at_exit, METH_NOARGS,
                        "Stop every dispatcher and flush every open writer, each under a stall bound."};

// The last flush, after every Python exit handler: lines logged by handlers that ran after
// `_finish_at_exit` (one registered before the import, `logging.shutdown`'s handlers) reach their
// sinks too. Plain C++ under one stall bound for all writers: no entry guard (the interpreter is
// past running module code), no signal handlers, and no writer's last reference dropped here (that
// would close it, another wait): one dropped meanwhile by another thread is left to the process's
// end, already flushed.
void flush_at_last(void*) noexcept {
  noted_set* s = set_of_this_process();
  if (s == nullptr) return;
  std::vector<std::shared_ptr<qf::line_writer>> writers;
  try {
    writers = s->writers_to_flush();
    {
      detached_scope detached;
      qf::line_writer::flush_all(writers, exit_stall);
    }
  } catch (...) {
    // Out of memory while listing: nothing more can be done at this point of the exit.
  }
  for (auto& w : writers)
    if (w.use_count() == 1) new std::shared_ptr<qf::line_writer>(std::move(w));  // left to the process's end
}

// Once per interpreter: its dict remembers, and is gone with it (an embedding host may start another).
void register_last_flush() {
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (dict == nullptr) throw_error_set();
  static constexpr const char* key = "quillframe._native.last_flush";
  const int present = PyDict_ContainsString(dict, key);
  if (present < 0) throw_error_set();
  if (present) return;
  if (PyUnstable_AtExit(PyInterpreterState_Get(), flush_at_last, nullptr) < 0) throw_error_set();
  if (PyDict_SetItemString(dict, key, Py_True) < 0) throw_error_set();
}

}  // namespace

void note_writer(const std::shared_ptr<qf::line_writer>& w) {
  noted_set& s = set_here();
  std::lock_guard lk(s.mu);
  s.writers.add(w);
}

void note_for_exit(exit_order order, std::weak_ptr<void> object, void (*finish)(void* object)) {
  noted_set& s = set_here();
  std::lock_guard lk(s.mu);
  s.participants[static_cast<std::size_t>(order)].add({std::move(object), finish});
}

void register_exit_handler() {
  // No `self`: every execution's function object compares equal, so unregistering first keeps
  // one registration per interpreter.
  ref fn = ref::check(PyCFunction_New(&exit_def, nullptr));
  ref atexit = ref::check(PyImport_ImportModule("atexit"));
  ref gone = ref::check(PyObject_CallMethod(atexit.get(), "unregister", "O", fn.get()));
  ref done = ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  register_last_flush();
}

}  // namespace qf::py
