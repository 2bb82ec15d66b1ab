#include "python/classes.h"

namespace qf::py {

PyTypeObject* class_def::get() {
  if (PyTypeObject* t = type.load(std::memory_order_acquire)) return t;
  PyMutex_Lock(&lock);  // detaches while waiting
  PyTypeObject* t = type.load(std::memory_order_relaxed);
  if (t == nullptr) {
    t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
    if (t != nullptr) type.store(t, std::memory_order_release);  // kept for the life of the process
  }
  PyMutex_Unlock(&lock);
  if (t == nullptr) throw_error_set();
  return t;
}

}  // namespace qf::py
