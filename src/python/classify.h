// The one classifier of Python objects: which rule of the conversion applies to an object, read
// from its type alone (no attribute lookups). The conversion, the direct walk and the conversion of
// values a line does not show all branch on it, so the three cannot drift apart.
#pragma once

#include <cstdint>

#include "python/refs.h"

namespace qf::py {

enum class py_kind : std::uint8_t {
  none,      // None
  boolean,   // exactly bool
  integer,   // exactly int (any size: past 64 bits it is a big integer)
  floating,  // exactly float
  text,      // str or a subclass
  dict,      // dict or a subclass
  list,      // list or a subclass
  tuple,     // tuple or a subclass
  other,     // anything else: enumerations, number subclasses, date-likes, UUIDs, dataclasses, ...
};

// Inline: every value of every record is classified.
[[gnu::always_inline]] inline py_kind classify(PyObject* obj) noexcept {
  if (obj == Py_None) return py_kind::none;
  PyTypeObject* const type = Py_TYPE(obj);
  if (type == &PyBool_Type) return py_kind::boolean;
  if (type == &PyLong_Type) return py_kind::integer;
  if (type == &PyFloat_Type) return py_kind::floating;
  if (PyUnicode_Check(obj)) return py_kind::text;
  if (PyDict_Check(obj)) return py_kind::dict;
  if (PyList_Check(obj)) return py_kind::list;
  if (PyTuple_Check(obj)) return py_kind::tuple;
  return py_kind::other;
}

// A value that writing (and converting) runs no Python code for and releases nothing of, whose
// text never changes: None, an exact bool, float or str, an exact int within one digit.
[[gnu::always_inline]] inline bool inert_scalar(PyObject* v) noexcept {
  PyTypeObject* const t = Py_TYPE(v);
  return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBool_Type || v == Py_None ||
         (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v)));
}

// The kinds whose conversion runs no Python code: a scalar of an exact type, or text.
inline bool converts_without_python(py_kind k) noexcept { return k <= py_kind::text; }

}  // namespace qf::py
