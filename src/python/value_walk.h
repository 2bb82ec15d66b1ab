// A walk that writes a Python value through an encoder straight from the objects, without building
// the owned value tree: the fused path's way to render a record's fields.
//
// The walk mirrors the conversion rule for rule, both branching on one classifier (classify.h):
// None, exact bool, int within 64 bits, exact float, str, and dicts (every key plain), lists and
// tuples with their cycle and depth placeholders.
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
#include "python/classify.h"
#include "python/conversion.h"
#include "python/dict_read.h"

namespace qf::py {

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

// A list of scalars written inside one section of the list, with no reference taken per item,
// when writing every item runs no Python code, takes no other lock and releases nothing (ASCII
// text: its UTF-8 is its data). False, with nothing written, for any other list.
template <class Encoder>
bool encode_scalar_list(PyObject* list, Encoder& e) {
  critical_section cs(list);
  const Py_ssize_t n = PyList_GET_SIZE(list);
  PyObject* const* const items = reinterpret_cast<PyListObject*>(list)->ob_item;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!inert_scalar(items[i]) || (PyUnicode_CheckExact(items[i]) && !PyUnicode_IS_COMPACT_ASCII(items[i])))
      return false;
  e.begin_list();
  for (Py_ssize_t i = 0; i < n; ++i) {
    e.item(static_cast<std::size_t>(i));
    PyObject* const v = items[i];
    if (v == Py_None) {
      e.null();
    } else if (PyBool_Check(v)) {
      e.boolean(v == Py_True);
    } else if (PyLong_CheckExact(v)) {
      e.integer(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v)));
    } else if (PyFloat_CheckExact(v)) {
      e.floating(PyFloat_AS_DOUBLE(v));
    } else {
      e.string({static_cast<const char*>(PyUnicode_DATA(v)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(v))});
    }
  }
  e.end_list();
  return true;
}

template <class Encoder>
void encode_object(PyObject* obj, int depth, VisitStack& stack, Encoder& e) {
  if (depth > max_conversion_depth) return e.string(depth_placeholder);
  const py_kind kind = classify(obj);
  switch (kind) {
    case py_kind::none: return e.null();
    case py_kind::boolean: return e.boolean(obj == Py_True);
    case py_kind::integer: {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return e.integer(v);
      PyErr_Clear();
      return encode_converted(obj, depth, stack, e);
    }
    case py_kind::floating: return e.floating(PyFloat_AS_DOUBLE(obj));
    case py_kind::text: {
      Py_ssize_t len = 0;
      if (const char* s = utf8_of(obj, &len)) return e.string({s, static_cast<std::size_t>(len)});
      PyErr_Clear();
      return e.string(text_of(obj));
    }
    case py_kind::other: return encode_converted(obj, depth, stack, e);
    default: break;
  }
  if (stack.contains(obj)) return encode_converted(obj, depth, stack, e);  // the cycle placeholder
  const c_stack_level level;
  if (!level) return e.string(depth_placeholder);
  if (kind == py_kind::dict) return encode_dict(obj, depth, stack, e);
  if (kind == py_kind::list && depth < max_conversion_depth && encode_scalar_list(obj, e)) return;
  visit_scope scope(stack, obj);
  e.begin_list();
  if (kind == py_kind::tuple) {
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
