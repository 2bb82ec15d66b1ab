// The plumbing every class of the module uses: the class object made once per process from its
// spec, instances that hold one C++ value, and their allocation and deallocation. Each class lives
// in its own file and exposes its `class_def`; module.cc, the registration table, lists them.
#pragma once

#include <new>
#include <utility>

#include "python/binding.h"

namespace qf::py {

// One Python class: its spec, and the type object made from it on first use and kept for the life
// of the process (later imports register the same object).
struct class_def {
  PyType_Spec* spec;
  std::atomic<PyTypeObject*> type{nullptr};
  PyMutex lock{};

  // The type object (borrowed, immortal for our purposes); throws error_already_set on failure.
  PyTypeObject* get();
};

// A Python instance holding one C++ value, constructed in place after allocation.
template <class T>
struct object {
  PyObject_HEAD T value;
};

template <class T>
T& value_of(PyObject* self) noexcept {
  return reinterpret_cast<object<T>*>(self)->value;
}

// Allocates an instance of `type` and constructs its value from `args`.
template <class T, class... A>
PyObject* make_object(PyTypeObject* type, A&&... args) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw_error_set();
  try {
    new (&value_of<T>(self)) T(std::forward<A>(args)...);
  } catch (...) {
    // The value was never constructed; free the bare object.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    throw;
  }
  return self;
}

// tp_dealloc for non-GC classes: destroys the value, frees the object, drops the heap type.
template <class T>
void destroy_object(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  {
    release_deferred();
    value_of<T>(self).~T();
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

}  // namespace qf::py
