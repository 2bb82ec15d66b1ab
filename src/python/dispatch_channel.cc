// DispatchChannel, and what a generation's worker does with the interpreter: attach for a run of
// batches under an interpreter guard, call the sinks, release the reservations.
#include <cmath>
#include <limits>

#include "core/duration.h"
#include "python/dispatch.h"

namespace qf::py {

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

// ---- DispatchChannel ------------------------------------------------------------------------

namespace {

dispatch_generation& gen_of(PyObject* self) noexcept { return *value_of<channel>(self).gen; }

PyObject* accepting(PyObject* self) { return boolean(gen_of(self).accepting()); }
PyObject* qsize(PyObject* self) { return uint_of(gen_of(self).qsize()); }
PyObject* unfinished_tasks(PyObject* self) { return uint_of(gen_of(self).unfinished_tasks()); }
PyObject* blocked_producers(PyObject* self) { return uint_of(gen_of(self).blocked_producers()); }

PyObject* is_alive(PyObject* self) { return boolean(gen_of(self).is_alive()); }

constinit const signature<1> wait_retired_sig{"DispatchChannel.wait_retired()", {{{"timeout"}}}};
PyObject* wait_retired(PyObject* self, const signature<1>::args& a) {
  const auto timeout = qf::wait_bound_from_seconds(f64_arg(a[0], "timeout"));
  return boolean(run_interruptible([&](qf::wait_poll* poll) { return gen_of(self).wait_retired(timeout, poll); }));
}

PyObject* retire(PyObject* self) {
  gen_of(self).retire();
  return none();
}

PyObject* flush(PyObject* self) {
  // Returns at once inside a sink callback.
  run_interruptible([&](qf::wait_poll* poll) { return gen_of(self).wait_delivered(std::nullopt, poll); });
  return none();
}

constinit const signature<1> close_sig{"DispatchChannel.close()", {{{"drain", nullptr, true}}}};
PyObject* close(PyObject* self, const signature<1>::args& a) {
  static_cast<void>(flag_arg(a[0], "drain"));  // both values wait behind every accepted record
  gen_of(self).retire();
  // Waits and joins, except inside a sink callback.
  run_interruptible([&](qf::wait_poll* poll) { return gen_of(self).wait_delivered(std::nullopt, poll); });
  return none();
}

PyMethodDef channel_methods[] = {
    noargs_row<is_alive>("DispatchChannel.is_alive()", "Whether the worker thread is still running."),
    method_row<wait_retired_sig, wait_retired>("Wait up to `timeout` seconds for the generation to be retired."),
    noargs_row<retire>("DispatchChannel.retire()", "Reject new producers without waiting."),
    noargs_row<flush>("DispatchChannel.flush()", "Wait for producers and queued work; no-op inside a sink callback."),
    method_row<close_sig, close>("Retire, optionally drain, and join the worker; idempotent."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef channel_getset[] = {
    {"accepting", getter<accepting>, nullptr, "Whether the generation still accepts new producers.", nullptr},
    {"qsize", getter<qsize>, nullptr, "Records queued and not yet taken by the worker.", nullptr},
    {"unfinished_tasks", getter<unfinished_tasks>, nullptr, "Records accepted whose delivery has not completed.",
     nullptr},
    {"blocked_producers", getter<blocked_producers>, nullptr,
     "Producers currently waiting for a free slot in block mode.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot channel_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<channel>)},
    {Py_tp_getset, channel_getset},
    {Py_tp_methods, channel_methods},
    {Py_tp_doc, const_cast<char*>("Python handle to one queue generation, for lifecycle tests and metrics.")},
    {0, nullptr},
};

PyType_Spec channel_spec{
    "builtins.DispatchChannel",
    sizeof(object<channel>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    channel_slots,
};

}  // namespace

class_def dispatch_channel_class{&channel_spec};

ref new_channel_object() { return ref::check(make_object<channel>(dispatch_channel_class.get())); }

}  // namespace qf::py
