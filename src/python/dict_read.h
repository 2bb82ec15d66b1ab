// Reading a dict that other threads may change: three readers, named by what they guarantee. Each
// holds the dict's critical section (a no-op on the GIL build) only while it reads; none calls an
// overridden method of a dict subclass.
//
//   read_entries_borrowed  one section for the whole dict, borrowed entries: the visitor runs
//                          inside the section, so it must run no Python code (and release nothing)
//   dict_snapshot          one section for the whole dict, strong references to every entry, used
//                          after the section ends (converting or writing them may run Python code)
//   dict_steps             one entry per section, so other threads may use the dict between
//                          steps; a change of size or keys meanwhile is a NativeFault
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <utility>

#include "python/binding.h"

namespace qf::py {

// Calls visit(key, value) for each entry until it returns false; true when every entry was visited.
template <class Visit>
bool read_entries_borrowed(PyObject* dict, Visit&& visit) {
  critical_section cs(dict);
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v))
    if (!visit(k, v)) return false;
  return true;
}

// Dicts of up to N entries need no allocation; a nested dict's walk keeps N small, since its frame
// is on the stack once per level.
template <std::size_t N>
class dict_snapshot {
 public:
  explicit dict_snapshot(PyObject* dict) {
    // Room is made before the critical section, so nothing inside it can throw or allocate;
    // another thread may grow the dict in between, and then the room is made again.
    for (;;) {
      items_.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
      critical_section cs(dict);
      if (static_cast<std::size_t>(PyDict_GET_SIZE(dict)) > items_.capacity()) continue;
      Py_ssize_t pos = 0;
      PyObject* k = nullptr;
      PyObject* v = nullptr;
      while (PyDict_Next(dict, &pos, &k, &v)) items_.push_back(item{ref::borrow(k), ref::borrow(v)});
      return;
    }
  }
  std::size_t size() const noexcept { return items_.size(); }
  PyObject* key(std::size_t i) const noexcept { return items_[i].key.get(); }
  PyObject* value(std::size_t i) const noexcept { return items_[i].value.get(); }

 private:
  struct item {
    ref key;
    ref value;
  };
  absl::InlinedVector<item, N> items_;
};

// Mutation between steps is detected by comparing the size with the size at the start, and by
// counting entries: a dict that yields more than it held has had keys replaced.
class dict_steps {
 public:
  explicit dict_steps(PyObject* dict) noexcept : dict_(dict), size_(PyDict_GET_SIZE(dict)) {}

  // The new entry is owned before the caller's old references go, and those go outside the
  // critical section: releasing an old key can run its __del__, which may drop the dict's
  // reference to the very value this step reads.
  bool next(ref& key, ref& value) {
    bool resized = false;
    ref new_key;
    ref new_value;
    {
      critical_section cs(dict_);
      if (PyDict_GET_SIZE(dict_) != size_) {
        resized = true;
      } else {
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        if (PyDict_Next(dict_, &pos_, &k, &v)) {
          new_key = ref::borrow(k);
          new_value = ref::borrow(v);
        }
      }
    }
    const bool found = bool(new_key);
    std::swap(key, new_key);
    std::swap(value, new_value);
    new_key.reset();
    new_value.reset();
    if (resized) raise_fault("dictionary changed size during iteration");
    if (!found) return false;
    if (++taken_ > size_) raise_fault("dictionary keys changed during iteration");
    return true;
  }

 private:
  PyObject* dict_;
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0;
  Py_ssize_t taken_ = 0;
};

}  // namespace qf::py
