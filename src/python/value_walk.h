// A walk that writes a Python value through an encoder straight from the objects, without building
// the owned value tree: the fused path's way to render a record's fields.
//
// The walk mirrors the conversion rule for rule: None, exact bool, int within 64 bits, exact float,
// str, and dicts (every key plain), lists and tuples with their cycle and depth placeholders.
// Anything else (other types, integers past 64 bits, dicts with keys that are not plain or that the
// value patterns would rewrite) goes through the conversion for that value, is redacted as a tree,
// and is written from the tree: the line is byte for byte the one the tree path makes.
//
// Runs attached on the calling thread. Containers are read as the conversion reads them: a
// critical section per read, strong references to everything that is converted or walked.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <string_view>

#include "core/render/encoder.h"
#include "python/binding.h"
#include "python/conversion.h"

namespace qf::py {

// Strong references to a dict's entries, taken in one critical section (the conversion's items
// snapshot without the list of tuples). Dicts of up to N entries need no allocation; a nested
// dict's walk keeps N small, since its frame is on the stack once per level.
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
  // Hands over entry `i`'s references, leaving empty ones in the snapshot.
  ref take_key(std::size_t i) noexcept { return std::move(items_[i].key); }
  ref take_value(std::size_t i) noexcept { return std::move(items_[i].value); }

 private:
  struct item {
    ref key;
    ref value;
  };
  absl::InlinedVector<item, N> items_;
};

// `obj` through the conversion, redacted and written as a tree.
template <class Encoder>
void encode_converted(PyObject* obj, int depth, VisitStack& stack, Encoder& e) {
  encode_redacted(convert_value(obj, depth, stack), e);
}

template <class Encoder>
void encode_object(PyObject* obj, int depth, VisitStack& stack, Encoder& e);

// A value the line does not show, converted for what its conversion runs (an isoformat(), an
// enum's value, a dataclass's fields, and what they raise), as the tree path converts every value.
// The types whose conversion runs no Python code are passed over at once.
void convert_unshown(PyObject* obj, int depth, VisitStack& stack);

template <class Encoder>
void encode_dict(PyObject* dict, int depth, VisitStack& stack, Encoder& e) {
  const dict_snapshot<8> items(dict);
  const std::size_t n = items.size();
  absl::InlinedVector<std::string_view, 8> keys;
  for (std::size_t i = 0; i < n; ++i) {
    Py_ssize_t len = 0;
    const char* text = plain_key_text(items.key(i), &len);
    if (text == nullptr) return encode_converted(dict, depth, stack, e);
    keys.push_back({text, static_cast<std::size_t>(len)});
  }
  if (const RedactionPolicy* p = e.policy(); p != nullptr && p->has_patterns()) {
    for (std::size_t i = 0; i < n; ++i)
      if (apply_patterns(*p->patterns(), keys[i])) return encode_converted(dict, depth, stack, e);
  }
  visit_scope scope(stack, dict);
  e.begin_map();
  for (std::size_t i = 0; i < n; ++i)
    if (e.key(i, keys[i]) == Encoder::after_key::write_value) {
      encode_object(items.value(i), depth + 1, stack, e);
    } else {
      convert_unshown(items.value(i), depth + 1, stack);
    }
  e.end_map();
}

template <class Encoder>
void encode_object(PyObject* obj, int depth, VisitStack& stack, Encoder& e) {
  if (depth > max_conversion_depth) return e.string(depth_placeholder);
  if (obj == Py_None) return e.null();
  PyTypeObject* const type = Py_TYPE(obj);
  if (type == &PyBool_Type) return e.boolean(obj == Py_True);
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return e.integer(v);
    PyErr_Clear();
    return encode_converted(obj, depth, stack, e);
  }
  if (type == &PyFloat_Type) return e.floating(PyFloat_AS_DOUBLE(obj));
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    if (const char* s = utf8_of(obj, &len)) return e.string({s, static_cast<std::size_t>(len)});
    PyErr_Clear();
    return e.string(text_of(obj));
  }
  const bool dict = PyDict_Check(obj);
  if (!dict && !PyList_Check(obj) && !PyTuple_Check(obj)) return encode_converted(obj, depth, stack, e);
  if (stack.contains(obj)) return encode_converted(obj, depth, stack, e);  // the cycle placeholder
  const c_stack_level level;
  if (!level) return e.string(depth_placeholder);
  if (dict) return encode_dict(obj, depth, stack, e);
  visit_scope scope(stack, obj);
  e.begin_list();
  if (PyTuple_Check(obj)) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(obj); i < n; ++i) {
      e.item(static_cast<std::size_t>(i));
      encode_object(PyTuple_GET_ITEM(obj, i), depth + 1, stack, e);
    }
  } else {
    const Py_ssize_t start = list_length(obj);
    for (Py_ssize_t i = 0;; ++i) {
      ref item = ref::steal(list_item(obj, i, start));
      if (!item) break;
      e.item(static_cast<std::size_t>(i));
      encode_object(item.get(), depth + 1, stack, e);
    }
  }
  e.end_list();
}

}  // namespace qf::py
