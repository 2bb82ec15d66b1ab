#include "python/lifecycle.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/fork.h"

namespace qf::py {
namespace {

template <class T>
struct noted {
  std::vector<std::weak_ptr<T>> items;
  std::size_t prune_at = 64;

  // Amortised: the dead are swept whenever the list has doubled since the last sweep.
  void add(const std::shared_ptr<T>& p) {
    if (items.size() >= prune_at) {
      std::erase_if(items, [](const std::weak_ptr<T>& w) { return w.expired(); });
      prune_at = std::max<std::size_t>(64, items.size() * 2);
    }
    items.push_back(p);
  }
  std::vector<std::shared_ptr<T>> live() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& w : items)
      if (auto p = w.lock()) out.push_back(std::move(p));
    return out;
  }
};

// The objects of this process. Created on first use, kept for the life of the process.
struct noted_set {
  const birth_process birth;
  std::mutex mu;
  noted<qf::line_writer> writers;
  noted<dispatcher_state> dispatchers;
  noted<dispatch_generation> generations;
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

template <class T>
void note(noted<T> noted_set::* list, const std::shared_ptr<T>& p) {
  noted_set& s = set_here();
  std::lock_guard lk(s.mu);
  (s.*list).add(p);
}

// ---- the exit handler -------------------------------------------------------------------------

PyObject* finish_at_exit(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] {
    std::vector<std::shared_ptr<dispatcher_state>> dispatchers;
    std::vector<std::shared_ptr<dispatch_generation>> generations;
    std::vector<std::shared_ptr<qf::line_writer>> writers;
    if (noted_set* s = current_set.load(std::memory_order_acquire); s != nullptr && !s->birth.forked_since()) {
      std::lock_guard lk(s->mu);
      dispatchers = s->dispatchers.live();
      generations = s->generations.live();
      writers = s->writers.live();
    }
    // Dispatchers first: their sinks may still log to the writers. A generation whose dispatcher
    // is gone was retired then; it is waited for here, like the dispatchers' own. An interrupt
    // ends the whole sequence.
    for (const auto& st : dispatchers)
      if (!interrupt_kept() && !st->in_forked_child()) st->stop(exit_stall);
    for (const auto& g : generations) {
      g->retire();
      if (!interrupt_kept())
        run_interruptible([&](qf::wait_poll* poll) { return g->wait_delivered(exit_stall, poll); });
    }
    if (interrupt_kept()) return none();
    // A fork-abandoned writer is not this process's to touch; a paused one (memory only) holds
    // nothing that outlives the process.
    run_interruptible([&](qf::wait_poll* poll) {
      for (const auto& w : writers) {
        if (poll->fired()) break;
        if (!w->abandoned() && !w->metrics().paused) w->flush(exit_stall, poll);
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
  noted_set* s = current_set.load(std::memory_order_acquire);
  if (s == nullptr || s->birth.forked_since()) return;
  std::vector<std::shared_ptr<qf::line_writer>> writers;
  try {
    {
      std::lock_guard lk(s->mu);
      writers = s->writers.live();
    }
    std::erase_if(writers, [](const auto& w) { return w->abandoned() || w->metrics().paused; });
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

void note_writer(const std::shared_ptr<qf::line_writer>& w) { note(&noted_set::writers, w); }
void note_dispatcher(const std::shared_ptr<dispatcher_state>& st) { note(&noted_set::dispatchers, st); }
void note_generation(const std::shared_ptr<dispatch_generation>& g) { note(&noted_set::generations, g); }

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
