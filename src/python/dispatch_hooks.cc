// What dispatch needs of the interpreter: a generation's worker attaching for a run of batches
// under an interpreter guard, calling the sinks and releasing the reservations; the registry's
// spawning, finalizers and lock; and the accounting and warnings both share.
#include "python/dispatch_hooks.h"

#include <cmath>
#include <format>
#include <limits>

#include "core/duration.h"
#include "python/lifecycle.h"

namespace qf::py {

using qf::dispatch::warns_at;

void run_deferred_finalizer(PyObject* f) noexcept {
  PyObject* r = PyObject_CallNoArgs(f);
  if (r != nullptr) {
    Py_DECREF(r);
    return;
  }
  // Nobody is left to raise it to; it must not vanish unreported either.
  PyErr_FormatUnraisable("Exception ignored in deferred callable sink finalizer %R", f);
}

// ---- the worker's hooks ---------------------------------------------------------------------

delivery_hooks::delivery_hooks(std::weak_ptr<dispatcher_state> state, PyInterpreterView* view) noexcept
    : state_(std::move(state)), view_(view) {}

delivery_hooks::~delivery_hooks() {
  if (PyInterpreterGuard* g = guard_.exchange(nullptr)) PyInterpreterGuard_Close(g);
  PyInterpreterView_Close(view_);
}

bool delivery_hooks::attach() noexcept {
  // Refused once the interpreter has begun finalizing (after the atexit handlers, which may still
  // drain through this worker). The guard keeps finalization waiting for the batch in hand.
  PyInterpreterGuard* g = PyInterpreterGuard_FromView(view_);
  if (g == nullptr) return false;
  PyThreadStateToken* t = PyThreadState_Ensure(g);
  if (t == nullptr) {
    PyInterpreterGuard_Close(g);
    return false;
  }
  token_ = t;
  guard_.store(g, std::memory_order_release);
  attached_at_ = std::chrono::steady_clock::now();
  return true;
}

bool delivery_hooks::renew() noexcept {
  // Let go now and then between two batches: finalization proceeds only when it finds no guard
  // held, and it can only look while this thread is detached. A worker attached across its whole
  // backlog held a process's exit until the backlog was delivered (30,000 records to a slow sink:
  // 34 s instead of 0.3 s). Letting go after every batch cost three quarters of the delivery rate
  // (1.7M to 0.44M records/s: each attach waits for the GIL a busy producer holds), hence the
  // interval, which bounds the exit's wait to about one interval plus the batch in hand.
  if (std::chrono::steady_clock::now() - attached_at_ < renew_interval) return true;
  detach();
  return attach();
}

void delivery_hooks::detach() noexcept {
  if (token_ != nullptr) PyThreadState_Release(std::exchange(token_, nullptr));
  if (PyInterpreterGuard* g = guard_.exchange(nullptr)) PyInterpreterGuard_Close(g);
}

void delivery_hooks::abandoned() noexcept {
  // The worker may be stuck in a sink for good; it must not hold up finalization. Should it come
  // back, it finds the guard gone and closes nothing.
  if (PyInterpreterGuard* g = guard_.exchange(nullptr)) PyInterpreterGuard_Close(g);
}

void delivery_hooks::deliver(record& r, const std::atomic<bool>& abandon) noexcept {
  std::shared_ptr<dispatcher_state> st = state_.lock();  // gone once the dispatcher was dropped
  ref line = ref::steal(PyUnicode_FromStringAndSize(r.line.data(), Py_ssize_t(r.line.size())));
  if (!line) {
    // No str, no delivery: counted once, like a sink that failed.
    ref exc = ref::steal(PyErr_GetRaisedException());
    if (st && exc) count_sink_error(*st, exc.get());
  }
  ref level;
  for (const callable_sink& s : *r.sinks) {
    if (!line || abandon.load(std::memory_order_acquire)) break;
    PyObject* result = nullptr;
    if (s.level_callback) {
      if (!level) level = ref::steal(PyLong_FromLongLong(r.level));
      if (level) {
        PyObject* args[] = {line.get(), level.get()};
        result = PyObject_Vectorcall(s.level_callback.get(), args, 2, nullptr);
      }
    } else {
      result = PyObject_CallOneArg(s.callback.get(), line.get());
    }
    if (result != nullptr) {
      Py_DECREF(result);
      continue;
    }
    ref exc = ref::steal(PyErr_GetRaisedException());
    if (st && exc) count_sink_error(*st, exc.get());
  }
  if (st) st->release_reservations(r.sinks);
  r.sinks.reset();
}

std::size_t delivery_hooks::recycle(record& r) noexcept {
  // Lines beyond this size are rare; a spare that large would only hold memory.
  constexpr std::size_t spare_line_limit = 2048;
  if (r.line.capacity() > spare_line_limit) return 0;
  r.line.clear();
  return r.line.capacity();
}

void delivery_hooks::release(record& r) noexcept {
  if (std::shared_ptr<dispatcher_state> st = state_.lock()) st->release_reservations(r.sinks);
  r.sinks.reset();
}

// ---- the registry's hooks ---------------------------------------------------------------------

qf::result<std::shared_ptr<dispatch_generation>> registry_hooks::spawn(
    std::shared_ptr<qf::dispatch::generation_order> order, std::uint64_t capacity,
    std::weak_ptr<dispatcher_state> state, ref& spare) {
  PyInterpreterView* view = PyInterpreterView_FromCurrent();
  if (view == nullptr) {
    PyErr_Clear();
    return qf::fail(qf::errc::no_memory, {});
  }
  auto gen = dispatch_generation::spawn(std::move(order), capacity, std::move(state), view);
  if (!gen) return gen;
  value_of<qf::py::channel>(spare.get()).gen = *gen;
  try {
    note_for_exit(exit_order::generations, *gen, [](void* p) {
      auto* g = static_cast<dispatch_generation*>(p);
      g->retire();
      if (!interrupt_kept())
        run_interruptible([&](qf::wait_poll* poll) { return g->wait_delivered(exit_stall, poll); });
    });
  } catch (...) {
    // Out of memory: the exit will not wait for this one; it is retired with its dispatcher.
  }
  return gen;
}

void registry_hooks::finalize(const ref& f) noexcept { run_deferred_finalizer(f.get()); }

// ---- accounting shared with the delivery hooks -------------------------------------------------

void issue_warning(std::string message, int stack_level) noexcept {
  try {
    std::string text;
    text.reserve(message.size());
    for (char c : message) {
      if (c == '\0')
        text += "\\0";
      else
        text += c;
    }
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), stack_level) < 0) PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    // Out of memory while escaping: the warning is lost, never raised.
  }
}

void count_sink_error(dispatcher_state& st, PyObject* exc) noexcept {
  const std::uint64_t n = st.count_error();
  if (!warns_at(n)) return;
  try {
    std::string name = "BaseException";
    if (ref n_obj = ref::steal(PyType_GetName(Py_TYPE(exc)))) {
      name = text_of(n_obj.get());
    } else {
      PyErr_Clear();
    }
    issue_warning(std::format("quillframe callable sink raised {} time(s), latest {}", n, name), 1);
  } catch (...) {
    // Out of memory while formatting: the count stands, the warning is lost.
  }
}

}  // namespace qf::py
