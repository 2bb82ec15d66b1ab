// DispatchChannel: a handle on one queue generation, for lifecycle tests and metrics.
#include <cmath>
#include <limits>

#include "core/duration.h"
#include "python/dispatch.h"

namespace qf::py {

// ---- DispatchChannel ------------------------------------------------------------------------

namespace {

// Dereferences `gen` without a check; a channel's `gen` is empty only between its creation and the
// spawn that fills it.
dispatch_generation& gen_of(PyObject* self) noexcept { return *value_of<channel>(self).gen; }

PyObject* accepting(PyObject* self) { return boolean(gen_of(self).accepting()); }
PyObject* qsize(PyObject* self) { return uint_of(gen_of(self).qsize()); }
PyObject* unfinished_tasks(PyObject* self) { return uint_of(gen_of(self).unfinished_tasks()); }
PyObject* blocked_producers(PyObject* self) { return uint_of(gen_of(self).blocked_producers()); }

PyObject* is_alive(PyObject* self) { return boolean(gen_of(self).is_alive()); }

constinit const signature<1> wait_retired_sig{"DispatchChannel.wait_retired()", {{{"timeout"}}}};
// The seconds become a wait bound, and the wait runs detached in slices with pending signal
// handlers run between them; the result is whether retirement was seen before the bound ran out.
PyObject* wait_retired(PyObject* self, const signature<1>::args& a) {
  const auto timeout = qf::wait_bound_from_seconds(f64_arg(a[0], "timeout"));
  return boolean(run_interruptible([&](qf::wait_poll* poll) { return gen_of(self).wait_retired(timeout, poll); }));
}

// Only marks the generation retired, so new producers are refused while its worker goes on
// delivering what it already accepted.
PyObject* retire(PyObject* self) {
  gen_of(self).retire();
  return none();
}

// `std::nullopt` sets no time bound, so this waits until every accepted record is delivered; the
// wait's result is dropped.
PyObject* flush(PyObject* self) {
  // Returns at once inside a sink callback.
  run_interruptible([&](qf::wait_poll* poll) { return gen_of(self).wait_delivered(std::nullopt, poll); });
  return none();
}

constinit const signature<1> close_sig{"DispatchChannel.close()", {{{"drain", nullptr, true}}}};
// Retiring comes before the wait so the worker ends once it has delivered what it holds, instead
// of waiting for more records; otherwise the wait below might not finish.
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

// Without a `tp_new`, Python code cannot construct a DispatchChannel, so `new_channel_object` is
// the only place one is made.
PyType_Spec channel_spec{
    "builtins.DispatchChannel",
    sizeof(object<channel>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    channel_slots,
};

}  // namespace

class_def dispatch_channel_class{&channel_spec};

// `make_object` leaves `gen` empty; `registry_hooks::spawn` fills it later through the spare
// reference it is handed.
ref new_channel_object() { return ref::check(make_object<channel>(dispatch_channel_class.get())); }

}  // namespace qf::py
