// Owning references to Python objects, critical sections, and the deferred-release pool: how the
// binding holds what it takes from the interpreter.
//
// A reference lives only in a `ref`; one dropped on a thread that is not attached to the
// interpreter goes to the pool, which the next thread that enters the module empties (a lock-free
// list, so a forked child never inherits it locked). `error_already_set` is the one marker that a
// Python exception is set: helpers throw it and the entry guard turns it into a failed return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qf::py {

// Thrown once a Python exception is set; the entry guard turns it into the failure return value.
struct error_already_set {};

[[noreturn]] inline void throw_error_set() { throw error_already_set{}; }

// Queues `p` for the next thread that enters the module (the caller is not attached).
void defer_release(PyObject* p) noexcept;
// Releases the references deferred by threads that were not attached (see defer_release).
void release_deferred() noexcept;

// An owning reference. `steal` takes over a new reference, `borrow` adds one. Dropping it on a
// thread that is not attached to the interpreter hands the reference to the deferred-release pool.
class ref {
 public:
  ref() noexcept = default;
  static ref steal(PyObject* p) noexcept { return ref(p); }
  static ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return ref(p);
  }
  // Takes over the result of a C API call that returns a new reference or null with an error set.
  static ref check(PyObject* p) {
    if (p == nullptr) throw_error_set();
    return ref(p);
  }
  ref(const ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ref& operator=(ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ref() { reset(); }

  // Inline: every conversion drops a few dozen of these per record.
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) {
      if (PyThreadState_GetUnchecked() != nullptr)
        Py_DECREF(p);
      else
        defer_release(p);
    }
  }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Holds `obj`'s critical section (a no-op on the GIL build) for its lifetime, so an exception
// thrown inside still ends it. Nothing that may run Python code (a release included) belongs in one.
class critical_section {
 public:
  explicit critical_section(PyObject* obj) noexcept { PyCriticalSection_Begin(&cs_, obj); }
  ~critical_section() { PyCriticalSection_End(&cs_); }
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;

 private:
  PyCriticalSection cs_;
};

}  // namespace qf::py
