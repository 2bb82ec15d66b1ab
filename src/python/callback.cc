// The per-thread callback marker seen from Python, and report_unraisable.
#include "python/callback.h"

#include "core/dispatch/callback.h"

namespace qf::py {
namespace {

// Returns the current thread's marker from the dispatch layer as a Python bool.
PyObject* in_callback(PyObject*) { return boolean(qf::dispatch::in_callback()); }

// Marks the current thread through the dispatch layer. The docstrings pair each call with one
// `exit_callback` on the same thread.
PyObject* enter_callback(PyObject*) {
  qf::dispatch::enter_callback();
  return none();
}

PyObject* exit_callback(PyObject*) {
  qf::dispatch::exit_callback();
  return none();
}

constinit const signature<1> report_unraisable_sig{"report_unraisable()", {{{"error"}}}};
PyObject* report_unraisable(PyObject*, const signature<1>::args& a) {
  PyObject* error = a[0];
  if (!PyExceptionInstance_Check(error)) raise_not_instance(error, "BaseException", "error");
  // PyErr_SetRaisedException takes over a reference, so Py_NewRef gives it one of its own and the
  // caller keeps the argument.
  PyErr_SetRaisedException(Py_NewRef(error));  // keeps its own traceback
  // The error is reported as unraisable and cleared here, so the function returns None instead of
  // raising it.
  PyErr_WriteUnraisable(nullptr);
  return none();
}

}  // namespace

PyMethodDef in_callback_def =
    noargs_row<in_callback>("in_callback()", "True while the current thread is inside a sink callback.");
PyMethodDef enter_callback_def = noargs_row<enter_callback>(
    "enter_callback()", "Mark the current thread as inside a sink callback until `exit_callback`.");
PyMethodDef exit_callback_def = noargs_row<exit_callback>("exit_callback()", "Undo one `enter_callback`.");
PyMethodDef report_unraisable_def = method_row<report_unraisable_sig, report_unraisable>(
    "Report `error` through `sys.unraisablehook` instead of raising it.\n\n"
    "For Python diagnostics on the logging path that must not raise; see `warn`.");

}  // namespace qf::py
