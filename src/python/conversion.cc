// Python objects into values: exact types first (no attribute lookups on the common path), then the
// rules for enumerations, number subclasses, date-likes, UUIDs and dataclasses, then placeholders.
#include "python/conversion.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "core/render/encoder.h"
#include "python/classify.h"
#include "python/dict_read.h"

namespace qf::py {

// ---- VisitStack -----------------------------------------------------------------------------

bool VisitStack::contains(PyObject* obj) const noexcept {
  const std::size_t in_line = std::min(size_, inline_.size());
  for (std::size_t i = 0; i < in_line; ++i) {
    if (inline_[i] == obj) return true;
  }
  return std::find(spill_.begin(), spill_.end(), obj) != spill_.end();
}

void VisitStack::push(PyObject* obj) {
  if (size_ < inline_.size()) {
    inline_[size_] = obj;
  } else {
    spill_.push_back(obj);
  }
  ++size_;
}

void VisitStack::pop() noexcept {
  if (size_ > inline_.size()) spill_.pop_back();
  --size_;
}

Py_ssize_t list_length(PyObject* list) {
  critical_section cs(list);
  return PyList_GET_SIZE(list);
}

PyObject* list_item(PyObject* list, Py_ssize_t i, Py_ssize_t limit) {
  critical_section cs(list);
  return i < std::min(PyList_GET_SIZE(list), limit) ? Py_NewRef(PyList_GET_ITEM(list, i)) : nullptr;
}

namespace {

// ---- names ----------------------------------------------------------------------------------

// hasattr(type(obj), name), raising what the lookup raised.
bool type_has(PyObject* obj, name_id id) {
  const int r = PyObject_HasAttrWithError(reinterpret_cast<PyObject*>(Py_TYPE(obj)), interned(id));
  if (r < 0) throw_error_set();
  return r == 1;
}

// ---- placeholders ---------------------------------------------------------------------------

// The type's __name__, or "unknown" when it cannot be read.
std::string type_name(PyTypeObject* type) {
  PyObject* n = PyType_GetName(type);
  if (n == nullptr || !PyUnicode_Check(n)) {
    Py_XDECREF(n);
    PyErr_Clear();
    return "unknown";
  }
  std::string out = text_of(n);
  Py_DECREF(n);
  return out;
}

Value placeholder(const char* label, PyTypeObject* type) {
  std::string text = "<";
  text += label;
  text += ": ";
  text += type_name(type);
  text += '>';
  return Value::string(std::move(text));
}

// ---- scalars --------------------------------------------------------------------------------

Value float_value(double d) { return std::isfinite(d) ? Value::floating(d) : Value::null(); }

// An int or int subclass: Int when it fits in 64 bits, else the exact digits of int.__repr__ (the
// base type's, whatever a subclass overrides). Throws when the interpreter refuses (digit limit).
Value integer_value(PyObject* obj) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    return Value::integer(v);
  }
  ref text = ref::check(PyLong_Type.tp_repr(obj));
  if (!PyUnicode_Check(text.get())) {
    PyErr_SetString(PyExc_TypeError, "int.__repr__ returned a non-string");
    throw_error_set();
  }
  return Value::big_integer(text_of(text.get()));
}

Value string_value(PyObject* str) {
  std::string text;
  append_text_of(str, text);
  return Value::string(std::move(text));
}

// ---- containers -----------------------------------------------------------------------------
// Out of line, like the rules for other kinds below: the frame of convert_value, on the stack once
// per level of nesting, stays small, and a level pays only for the kind of container it is.

[[gnu::noinline]] Value convert_list(PyObject* list, int depth, VisitStack& stack) {
  const Py_ssize_t start = list_length(list);
  value_list out;
  out.reserve(static_cast<std::size_t>(start));
  for (Py_ssize_t i = 0;; ++i) {
    ref item = ref::steal(list_item(list, i, start));
    if (!item) break;
    out.push_back(convert_value(item.get(), depth + 1, stack));
  }
  return Value::list(std::move(out));
}

[[gnu::noinline]] Value convert_tuple(PyObject* tuple, int depth, VisitStack& stack) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  value_list out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert_value(PyTuple_GET_ITEM(tuple, i), depth + 1, stack));
  return Value::list(std::move(out));
}

// Appends the text of a str key; true when the key is plain (exact str, valid UTF-8).
bool append_key_text(PyObject* key, std::string& out) {
  Py_ssize_t len = 0;
  if (const char* s = utf8_of(key, &len)) {
    out.append(s, static_cast<std::size_t>(len));
    return PyUnicode_CheckExact(key);
  }
  PyErr_Clear();
  append_text_of(key, out);
  return false;
}

// The text of a key that is not a str: its converted text, or the JSON form of a scalar.
std::string converted_key_text(PyObject* key, int depth, VisitStack& stack) {
  Value v = convert_value(key, depth, stack);
  switch (v.type()) {
    case Value::kind::Str: return std::move(v.as_str());
    case Value::kind::List:
    case Value::kind::Map: return placeholder("unsupported", Py_TYPE(key)).as_str();
    default: {
      auto json = encode_json(v);
      return json ? std::move(*json) : placeholder("unsupported", Py_TYPE(key)).as_str();
    }
  }
}

// A dict's entries as fields, in order: each key's text by `key_text(key, text)` (false: the key is
// not plain, so the map is collapsed), then its value by `convert(value)`.
template <class KeyText, class Convert>
FieldMap convert_entries(PyObject* dict, KeyText&& key_text, Convert&& convert) {
  const dict_snapshot<8> items(dict);
  FieldMap out;
  out.reserve(items.size());
  bool all_plain = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string text;
    all_plain &= key_text(items.key(i), text);
    out.push(std::move(text), convert(items.value(i)));
  }
  if (!all_plain) out.collapse_duplicates();
  return out;
}

[[gnu::noinline]] Value convert_dict(PyObject* dict, int depth, VisitStack& stack) {
  return Value::map(convert_entries(
      dict,
      [&](PyObject* key, std::string& text) {
        if (PyUnicode_Check(key)) return append_key_text(key, text);
        text = converted_key_text(key, depth + 1, stack);
        return false;
      },
      [&](PyObject* value) { return convert_value(value, depth + 1, stack); }));
}

// ---- other kinds ----------------------------------------------------------------------------

[[gnu::noinline]] Value convert_dataclass(PyObject* obj, int depth, VisitStack& stack) {
  if (stack.contains(obj)) return placeholder("cycle", Py_TYPE(obj));
  visit_scope scope(stack, obj);
  ref module = ref::check(PyImport_ImportModule("dataclasses"));
  ref fields = ref::check(PyObject_CallMethodOneArg(module.get(), interned(name_id::fields), obj));
  if (!PyTuple_Check(fields.get())) {
    PyErr_SetString(PyExc_TypeError, "dataclasses.fields() did not return a tuple");
    throw_error_set();
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(fields.get());
  FieldMap out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    ref field_name = ref::check(PyObject_GetAttr(PyTuple_GET_ITEM(fields.get(), i), interned(name_id::name)));
    if (!PyUnicode_Check(field_name.get())) {
      PyErr_SetString(PyExc_TypeError, "dataclass field name is not a str");
      throw_error_set();
    }
    Py_ssize_t len = 0;
    const char* text = utf8_of(field_name.get(), &len);
    if (text == nullptr) throw_error_set();
    ref attr = ref::check(PyObject_GetAttr(obj, field_name.get()));
    out.push(std::string(text, static_cast<std::size_t>(len)), convert_value(attr.get(), depth + 1, stack));
  }
  return Value::map(std::move(out));
}

// The rules for objects of no common type; throws on any exception along the way.
[[gnu::noinline]] Value convert_other(PyObject* obj, int depth, VisitStack& stack) {
  if (type_has(obj, name_id::members)) {
    ref value = ref::check(PyObject_GetAttr(obj, interned(name_id::value)));
    return convert_value(value.get(), depth + 1, stack);
  }
  if (PyLong_Check(obj)) return integer_value(obj);
  if (PyFloat_Check(obj)) return float_value(PyFloat_AS_DOUBLE(obj));
  if (type_has(obj, name_id::isoformat)) {
    ref text = ref::check(PyObject_CallMethodNoArgs(obj, interned(name_id::isoformat)));
    if (!PyUnicode_Check(text.get())) {
      PyErr_Format(PyExc_TypeError, "isoformat() returned '%T', not 'str'", text.get());
      throw_error_set();
    }
    return string_value(text.get());
  }
  if (type_has(obj, name_id::hex) && type_has(obj, name_id::int_) && type_name(Py_TYPE(obj)) == "UUID") {
    ref text = ref::check(PyObject_Str(obj));
    return string_value(text.get());
  }
  if (type_has(obj, name_id::dataclass_fields)) return convert_dataclass(obj, depth, stack);
  return placeholder("unsupported", Py_TYPE(obj));
}

// An `Exception` raised by user code becomes the placeholder of the object's type; anything else
// (KeyboardInterrupt, SystemExit, NativeFault) stays set and propagates.
Value unsupported_or_rethrow(PyObject* obj) {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr || !PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
    PyErr_SetRaisedException(exc);
    throw_error_set();
  }
  Py_DECREF(exc);
  return placeholder("unsupported", Py_TYPE(obj));
}

}  // namespace

Value convert_value(PyObject* obj, int depth, VisitStack& stack) {
  if (depth > max_conversion_depth) return Value::string(depth_placeholder);
  const py_kind kind = classify(obj);
  switch (kind) {
    case py_kind::none: return Value::null();
    case py_kind::boolean: return Value::boolean(obj == Py_True);
    case py_kind::integer: try { return integer_value(obj);
      } catch (const error_already_set&) {
        return unsupported_or_rethrow(obj);
      }
    case py_kind::floating: return float_value(PyFloat_AS_DOUBLE(obj));
    case py_kind::text: return string_value(obj);
    default: break;
  }
  const c_stack_level level;
  if (!level) return Value::string(depth_placeholder);
  if (kind == py_kind::other) {
    try {
      return convert_other(obj, depth, stack);
    } catch (const error_already_set&) {
      return unsupported_or_rethrow(obj);
    }
  }
  if (stack.contains(obj)) return placeholder("cycle", Py_TYPE(obj));
  visit_scope scope(stack, obj);
  if (kind == py_kind::dict) return convert_dict(obj, depth, stack);
  if (kind == py_kind::list) return convert_list(obj, depth, stack);
  return convert_tuple(obj, depth, stack);
}

bool is_plain_key(PyObject* key) noexcept {
  Py_ssize_t len = 0;
  return plain_key_text(key, &len) != nullptr;
}

FieldMap convert_fields(PyObject* dict) {
  return convert_entries(
      dict,
      [](PyObject* key, std::string& text) {
        if (!PyUnicode_Check(key)) {
          PyErr_SetString(PyExc_TypeError, "field keys must be strings");
          throw_error_set();
        }
        return append_key_text(key, text);
      },
      [](PyObject* value) {
        VisitStack stack;
        return convert_value(value, 1, stack);
      });
}

Value convert_top(PyObject* obj) {
  VisitStack stack;
  return convert_value(obj, 1, stack);
}

}  // namespace qf::py
