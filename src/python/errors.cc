#include "python/errors.h"

#include <atomic>
#include <new>
#include <string>

namespace qf::py {
namespace {

// The exception that ended an interruptible wait on this thread, until the entry guard raises it.
thread_local PyObject* kept_interrupt = nullptr;
// How many threads keep one: every entry point asks on its way out, and a load of this is cheaper
// than finding the thread's own slot. A thread always sees its own changes to it.
std::atomic<int> threads_keeping{0};

}  // namespace

bool interruptible_wait::host_interrupts() noexcept {
  PyEval_RestoreThread(state_);
  const bool raised = PyErr_CheckSignals() < 0;
  if (raised) {
    // Kept aside: the core still has to put things back, and may run Python code while it does.
    PyObject* earlier = std::exchange(kept_interrupt, PyErr_GetRaisedException());
    if (earlier == nullptr) threads_keeping.fetch_add(1, std::memory_order_relaxed);
    Py_XDECREF(earlier);
  }
  state_ = PyEval_SaveThread();
  return raised;
}

bool interrupt_kept() noexcept {
  return threads_keeping.load(std::memory_order_relaxed) != 0 && kept_interrupt != nullptr;
}

bool raise_kept_interrupt() noexcept {
  if (!interrupt_kept()) [[likely]]
    return false;
  PyObject* interrupt = std::exchange(kept_interrupt, nullptr);
  threads_keeping.fetch_sub(1, std::memory_order_relaxed);
  if (PyObject* other = PyErr_GetRaisedException()) PyException_SetContext(interrupt, other);
  PyErr_SetRaisedException(interrupt);
  return true;
}

namespace {
constexpr const char* fault_generic = "internal error in the quillframe native core";
}

PyObject* native_fault_type() {
  static std::atomic<PyObject*> type{nullptr};
  static PyMutex lock{};
  if (PyObject* t = type.load(std::memory_order_acquire)) return t;
  PyMutex_Lock(&lock);
  PyObject* t = type.load(std::memory_order_relaxed);
  if (t == nullptr) {
    t = PyErr_NewExceptionWithDoc(
        "quillframe._native.NativeFault",
        "Raised when the module's native code fails internally.\n\n"
        "It derives from BaseException, so it typically propagates all the way through the stack\n"
        "and ends the interpreter.",
        PyExc_BaseException, nullptr);
    if (t != nullptr) type.store(t, std::memory_order_release);
  }
  PyMutex_Unlock(&lock);
  return t;
}

[[noreturn]] void raise_fault(std::string_view message) {
  PyObject* type = native_fault_type();
  if (type != nullptr) {
    if (message.empty()) message = fault_generic;
    ref text = ref::steal(PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size())));
    if (text) PyErr_SetObject(type, text.get());
  }
  throw_error_set();
}

[[noreturn]] void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw_error_set();
}

[[noreturn]] void raise(const qf::error& e) {
  PyObject* type = nullptr;
  switch (e.code) {
    case errc::invalid_value: type = PyExc_ValueError; break;
    case errc::invalid_type: type = PyExc_TypeError; break;
    case errc::overflow: type = PyExc_OverflowError; break;
    case errc::no_memory: PyErr_NoMemory(); throw_error_set();
    case errc::internal: raise_fault(e.message);
    case errc::interrupted:
      // The interruption is already kept for the entry guard, which raises it.
      if (interrupt_kept()) throw_error_set();
      raise_fault(e.message);
  }
  ref text = ref::check(PyUnicode_DecodeUTF8(e.message.data(), Py_ssize_t(e.message.size()), "replace"));
  PyErr_SetObject(type, text.get());
  throw_error_set();
}

void set_escaped_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    try {
      raise_fault(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      raise_fault({});
    } catch (...) {
    }
  }
}

}  // namespace qf::py
