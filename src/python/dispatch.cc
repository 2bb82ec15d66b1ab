// CallableDispatcher: the binding of the sink registry (argument conversion, Python references,
// warnings, the unraisable hook), and the per-record accounting of enqueue.
#include "python/dispatch.h"

#include <format>
#include <optional>

#include "core/dispatch/callback.h"
#include "core/fork.h"
#include "python/lifecycle.h"

namespace qf::py {

using qf::dispatch::dispatch_outcome;
using qf::dispatch::stall_bound;
using qf::dispatch::warns_at;

namespace {

// The value of a CallableDispatcher object.
struct dispatcher_value {
  std::shared_ptr<dispatcher_state> state;
};

dispatcher_state& state_of(PyObject* self) noexcept { return *value_of<dispatcher_value>(self).state; }

void raise_if(const std::optional<qf::error>& e) {
  if (e) raise(*e);
}

}  // namespace

namespace {

// ---- construction and deallocation ----------------------------------------------------------

constinit const signature<0> dispatcher_new_sig{"CallableDispatcher.__new__()", {}};

PyObject* new_dispatcher(PyTypeObject* type, std::shared_ptr<dispatcher_state> st) {
  note_for_exit(exit_order::dispatchers, st, [](void* p) {
    auto* st = static_cast<dispatcher_state*>(p);
    if (!interrupt_kept() && !st->in_forked_child()) st->stop(exit_stall);
  });
  return make_object<dispatcher_value>(type, std::move(st));
}

PyObject* dispatcher_new(PyTypeObject* type, const signature<0>::args&) {
  return new_dispatcher(type, unwrap(dispatcher_state::create()));
}

// The callables the registry holds, so that an object whose bound method is its own dispatcher's
// sink can be collected with it (the usual way to register one). Never blocks: with the world
// stopped, a thread holding the registry lock could not let go of it.
int dispatcher_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (const std::shared_ptr<dispatcher_state>& st = value_of<dispatcher_value>(self).state) {
    if (int r = st->visit_callables([&](const ref& r) { return r ? visit(r.get(), arg) : 0; })) return r;
  }
  return PyObject_VisitManagedDict(self, visit, arg);
}

// Breaks the cycle without waiting: the generations are retired (their workers deliver what they
// hold and end) and the registrations dropped.
int dispatcher_clear(PyObject* self) {
  PyObject_ClearManagedDict(self);
  std::shared_ptr<dispatcher_state>& st = value_of<dispatcher_value>(self).state;
  if (!st || st->in_forked_child()) return 0;
  try {
    st->clear();
  } catch (...) {
    // Out of memory for the empty snapshot: the cycle stays, memory is not corrupted.
  }
  return 0;
}

// Live generations are retired, so their workers deliver what they accepted and end instead of
// waiting for records forever. Only retired: this may run on one of those very workers (the last
// reference dropped inside a sink), where waiting or joining would wait for itself.
void retire_all(std::shared_ptr<dispatcher_state>& st) {
  if (!st) return;
  if (st->in_forked_child()) {
    // The registry lock may be held by a thread that did not survive the fork.
    qf::leak_after_fork(st);
    return;
  }
  st->retire_all();
}

void dispatcher_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* tp = Py_TYPE(self);
  {
    release_deferred();
    PyObject_ClearManagedDict(self);
    auto& value = value_of<dispatcher_value>(self);
    retire_all(value.state);
    value.~dispatcher_value();
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

// ---- registration -----------------------------------------------------------------------------

constinit const signature<4> add_sig{
    "CallableDispatcher.add()",
    {{{"callback"}, {"min_level", "0"}, {"enabled", nullptr, true}, {"level_callback", "None", true}}}};
PyObject* add(PyObject* self, const signature<4>::args& a) {
  PyObject* callback = a[0];
  const std::int64_t min_level = a[1] != nullptr ? i64_arg(a[1], "min_level") : 0;
  const bool enabled = flag_arg(a[2], "enabled");
  PyObject* level_callback = a[3] != Py_None ? a[3] : nullptr;
  dispatcher_state& st = state_of(self);
  const std::int64_t token =
      unwrap(st.add(ref::borrow(callback), min_level, ref::borrow(level_callback), enabled, new_channel_object()));
  return int_of(token);
}

constinit const signature<3> remove_sig{"CallableDispatcher.remove()",
                                        {{{"token"}, {"finalizer", "None", true}, {"stall_timeout", "None", true}}}};
PyObject* remove(PyObject* self, const signature<3>::args& a) {
  const std::int64_t token = i64_arg(a[0], "token");
  PyObject* finalizer = a[1] != Py_None ? a[1] : nullptr;
  const stall_bound stall = stall_timeout_duration(a[2]);
  dispatcher_state& st = state_of(self);
  const auto [registered, abandoned] = unwrap(st.remove(token, stall));
  // Deliveries that still hold the sink (inside a sink callback, or after an abandonment) defer the
  // finalizer to the last of them; otherwise it runs now and its exception is ours.
  if (finalizer != nullptr && !unwrap(st.defer_finalizer(token, ref::borrow(finalizer)))) {
    ref r = ref::check(PyObject_CallNoArgs(finalizer));
  }
  ref flag = ref::check(PyBool_FromLong(registered));
  ref count = ref::check(PyLong_FromUnsignedLongLong(abandoned));
  return ref::check(PyTuple_Pack(2, flag.get(), count.get())).release();
}

constinit const signature<3> configure_sig{
    "CallableDispatcher.configure()", {{{"callbacks"}, {"maxsize", nullptr, true}, {"stall_timeout", "None", true}}}};
PyObject* configure(PyObject* self, const signature<3>::args& a) {
  std::vector<ref> callbacks = obj_seq_arg(a[0], "callbacks");
  const std::uint64_t maxsize = u64_arg(a[1], "maxsize");
  const stall_bound stall = stall_timeout_duration(a[2]);
  dispatcher_state& st = state_of(self);
  return uint_of(unwrap(st.configure(std::move(callbacks), maxsize, stall, new_channel_object())));
}

constinit const signature<2> sync_sig{"CallableDispatcher.sync()", {{{"callbacks"}, {"maxsize", nullptr, true}}}};
PyObject* sync(PyObject* self, const signature<2>::args& a) {
  std::optional<std::vector<ref>> callbacks;
  if (a[0] != Py_None) callbacks = obj_seq_arg(a[0], "callbacks");
  const std::uint64_t maxsize = u64_arg(a[1], "maxsize");
  dispatcher_state& st = state_of(self);
  raise_if(st.sync(std::move(callbacks), maxsize, new_channel_object()));
  return none();
}

constinit const signature<1> disable_sig{"CallableDispatcher.disable()", {{{"stall_timeout", "None", true}}}};
PyObject* disable(PyObject* self, const signature<1>::args& a) {
  const stall_bound stall = stall_timeout_duration(a[0]);
  return uint_of(unwrap(state_of(self).disable(stall)));
}

constinit const signature<2> stop_sig{"CallableDispatcher.stop()",
                                      {{{"drain", nullptr, true}, {"stall_timeout", "None", true}}}};
PyObject* stop(PyObject* self, const signature<2>::args& a) {
  static_cast<void>(flag_arg(a[0], "drain"));  // both values wait behind every accepted record
  const stall_bound stall = stall_timeout_duration(a[1]);
  return uint_of(state_of(self).stop(stall));
}

constinit const signature<1> flush_sig{"CallableDispatcher.flush()", {{{"stall_timeout", "None"}}}};
PyObject* flush(PyObject* self, const signature<1>::args& a) {
  const stall_bound stall = stall_timeout_duration(a[0]);
  return uint_of(state_of(self).flush(stall));
}

PyObject* idle(PyObject* self) { return boolean(state_of(self).idle()); }

PyObject* active_channel(PyObject* self) {
  ref ch = state_of(self).active_channel();
  return ch ? ch.release() : none();
}

constinit const signature<1> fork_child_sig{"CallableDispatcher.fork_child()", {{{"enabled", nullptr, true}}}};
PyObject* fork_child(PyObject* self, const signature<1>::args& a) {
  const bool enabled = flag_arg(a[0], "enabled");
  auto forked = dispatcher_state::fork_child(state_of(self), enabled, new_channel_object());
  raise_if(forked.failed);
  ref child = ref::check(new_dispatcher(Py_TYPE(self), std::move(forked.state)));
  for (const ref& f : forked.finalizers) run_deferred_finalizer(f.get());
  return child.release();
}

// ---- delivery entry ---------------------------------------------------------------------------

constinit const signature<3> enqueue_sig{"CallableDispatcher.enqueue()",
                                         {{{"line"}, {"level"}, {"overflow", nullptr, true}}}};
PyObject* enqueue(PyObject* self, const signature<3>::args& a) {
  PyObject* line = a[0];
  if (!PyUnicode_Check(line)) raise_not_instance(line, "str", "line");
  const std::int64_t level = i64_arg(a[1], "level");
  PyObject* overflow = a[2];
  if (!PyUnicode_Check(overflow)) raise_not_instance(overflow, "str", "overflow");
  if (qf::dispatch::in_callback()) return boolean(true);  // records logged by a sink bypass sinks
  dispatcher_state& st = state_of(self);
  // No generation, no sink: the registry would say the same. A change that replaces sinks with
  // sinks never reads as idle, so a stale answer only means the record counts as logged just before
  // a concurrent add (or just after a halt).
  if (st.idle()) return boolean(true);

  const bool block = PyUnicode_EqualToUTF8(overflow, "block");
  // Converted before admission: nothing may fail after it. Into this thread's buffer, which a
  // queued line leaves holding a delivered line's buffer: no line is allocated per record.
  thread_local std::string buf;
  buf.clear();
  append_text_of(line, buf);
  const auto [outcome, drops] = st.enqueue(buf, level, block);
  if (buf.capacity() > 4096) std::string().swap(buf);  // an unusually long line is not kept
  switch (outcome) {
    case dispatch_outcome::untaken:
    case dispatch_outcome::queued: return boolean(true);
    case dispatch_outcome::dropped:
      if (warns_at(drops))
        issue_warning(std::format("quillframe callable sinks dropped {} delivery record(s): queue full", drops), 2);
      return boolean(false);
    case dispatch_outcome::refused:
    case dispatch_outcome::abandoned:
    case dispatch_outcome::interrupted: break;  // the guard raises what ended the wait
  }
  return boolean(false);
}

PyObject* metrics(PyObject* self) {
  const qf::dispatch::registry_metrics m = state_of(self).metrics();
  return counters_dict({{"callable_dropped", m.dropped},
                        {"callable_errors", m.errors},
                        {"callable_depth", m.depth},
                        {"callable_maxsize", m.maxsize}});
}

PyObject* reset_drop_count(PyObject* self) {
  state_of(self).reset_counters();
  return none();
}

// ---- the class --------------------------------------------------------------------------------

PyMethodDef dispatcher_methods[] = {
    method_row<add_sig, add>("Register a runtime sink, starting dispatch when logging is enabled."),
    method_row<remove_sig, remove>("Remove one sink, then drain every record that captured it."),
    method_row<configure_sig, configure>("Replace the configured sinks and start a new queue generation."),
    method_row<sync_sig, sync>("Converge on a configuration without disturbing a matching one."),
    method_row<disable_sig, disable>("Stop dispatch and remove configured sinks while preserving runtime\n"
                                     "registrations; dispatch stays halted until the next `configure` (or\n"
                                     "`sync` with callbacks)."),
    method_row<stop_sig, stop>("Stop the active dispatch queue while preserving registrations; dispatch\n"
                               "stays halted until the next `configure` (or `sync` with callbacks)."),
    method_row<flush_sig, flush>("Block until all queued deliveries have completed; see `stop` for\n"
                                 "`stall_timeout` and the return value."),
    noargs_row<idle>("CallableDispatcher.idle()", "True when no callable sink can receive a line."),
    method_row<enqueue_sig, enqueue>("Queue a record, reserving its sinks before removal can drain them."),
    noargs_row<metrics>("CallableDispatcher.metrics()", "Return callable dispatch queue, drop, and error metrics."),
    noargs_row<reset_drop_count>("CallableDispatcher.reset_drop_count()",
                                 "Reset the drop and error counters for isolated tests."),
    method_row<fork_child_sig, fork_child>("Build the dispatcher a forked child continues with."),
    {nullptr, nullptr, 0, nullptr},
};

PyObject* instance_dict(PyObject* self) { return PyObject_GenericGetDict(self, nullptr); }

// Assigning a whole new dict is one way the package swaps one instance's methods.
int set_instance_dict(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&] { return PyObject_GenericSetDict(self, value, nullptr); });
}

PyGetSetDef dispatcher_getset[] = {
    {"_channel", getter<active_channel>, nullptr, "The active queue generation, or `None` while dispatch is stopped.",
     nullptr},
    {"__dict__", getter<instance_dict>, set_instance_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot dispatcher_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<dispatcher_new_sig, dispatcher_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dispatcher_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dispatcher_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dispatcher_clear)},
    {Py_tp_methods, dispatcher_methods},
    {Py_tp_getset, dispatcher_getset},
    {Py_tp_doc,
     const_cast<char*>(docstring(dispatcher_new_sig,
                                 "Own callable-sink registration, queueing, lifecycle, and metrics.\n\n"
                                 "Instances carry a `__dict__`, so a test can replace lifecycle methods on a\n"
                                 "single instance. Every method may be called from any thread at any time: all\n"
                                 "state sits behind the object's own synchronization."))},
    {0, nullptr},
};

PyType_Spec dispatcher_spec{
    "builtins.CallableDispatcher",
    sizeof(object<dispatcher_value>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_DICT,
    dispatcher_slots,
};

}  // namespace

class_def callable_dispatcher_class{&dispatcher_spec};

}  // namespace qf::py
