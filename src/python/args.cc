/*
 * Converts Python arguments into C++ values and builds the few Python values the entry points
 * return. A converter that fails leaves a Python exception set, attaches the parameter's note
 * through add_note and throws through throw_error_set, so a caller never receives a half-converted
 * value. Text is read strictly by text_arg or lossily through append_text_of, which repairs lone
 * surrogates; both sequence converters walk their items through each_item; str_of, int_of, uint_of
 * and counters_dict return new references or throw.
 */
#include "python/args.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/byte_screen.h"
#include "core/duration.h"
#include "core/utf8.h"
#include "python/names.h"

namespace qf::py {

// Takes the raised exception out of the indicator and calls its add_note method. A failure to
// intern the name, format the note or make the call is cleared, so the original exception is still
// the one raised, only without its note. With nothing raised, it returns at once.
void add_note(const char* param_name) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  PyObject* method = interned_or_null(name_id::add_note);
  PyObject* note = method != nullptr ? PyUnicode_FromFormat("while processing '%s'", param_name) : nullptr;
  if (note != nullptr) {
    PyObject* r = PyObject_CallMethodOneArg(exc, method, note);
    Py_DECREF(note);
    if (r == nullptr) PyErr_Clear();  // the exception is raised without its note
    Py_XDECREF(r);
  } else {
    PyErr_Clear();
  }
  // Needed because PyErr_GetRaisedException cleared the indicator; this hands the exception back.
  PyErr_SetRaisedException(exc);
}

namespace {
[[noreturn]] void fail_with_note(const char* name) {
  add_note(name);
  throw_error_set();
}

// A type name that cannot be read becomes the placeholder, with its error cleared so the TypeError
// formatted next is the one raised.
std::string qualified_type_name(PyObject* obj) {
  PyObject* q = PyType_GetQualName(Py_TYPE(obj));
  const char* s = q != nullptr ? PyUnicode_AsUTF8(q) : nullptr;
  std::string out = s != nullptr ? s : "<failed to extract type name>";
  if (s == nullptr) PyErr_Clear();
  Py_XDECREF(q);
  return out;
}
}  // namespace

[[noreturn]] void raise_not_instance(PyObject* obj, const char* expected, const char* param_name) {
  if (obj == Py_None)
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  else
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", qualified_type_name(obj).c_str(), expected);
  fail_with_note(param_name);
}

// The view points into the str's own UTF-8 buffer, so it stays valid only while that str lives.
std::string_view text_arg(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str", name);
  Py_ssize_t len = 0;
  const char* s = utf8_of(obj, &len);
  if (s == nullptr) fail_with_note(name);
  return {s, std::size_t(len)};
}

std::optional<std::string_view> opt_text_arg(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return text_arg(obj, name);
}

void append_text_of(PyObject* str, std::string& out) {
  Py_ssize_t len = 0;
  if (const char* s = utf8_of(str, &len)) {
    out.append(s, std::size_t(len));
    return;
  }
  // Lone surrogates: read the code points as UTF-16 would pair them; a pair becomes the character
  // it forms, any other surrogate becomes U+FFFD.
  PyErr_Clear();
  // Slow path. Example: the pair D83D, DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; a lone
  // DC00 becomes U+FFFD.
  Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  // Three bytes per code unit is enough: a BMP character needs at most three, and a pair of two
  // units yields four.
  out.reserve(out.size() + std::size_t(n) * 3);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      Py_UCS4 d = PyUnicode_READ(kind, data, i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    qf::append_utf8(c, out);
  }
}

std::string text_of(PyObject* str) {
  std::string out;
  append_text_of(str, out);
  return out;
}

// Heap storage behind a unique_ptr keeps view_ valid when the text_view itself is moved. A non-str
// raises inside lossy_text_arg.
void text_view::take_other(PyObject* obj, const char* name) {
  PyErr_Clear();  // utf8_of's, for a str holding surrogates
  repaired_ = std::make_unique<std::string>(lossy_text_arg(obj, name));
  view_ = *repaired_;
}

std::string lossy_text_arg(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str", name);
  return text_of(obj);
}

// Accepts only the True and False singletons and NumPy booleans; an int such as 1 raises
// TypeError.
bool flag_arg(PyObject* obj, const char* name) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  PyTypeObject* type = Py_TYPE(obj);
  // NumPy booleans are accepted through their truth slot, without importing NumPy.
  const char* tname = type->tp_name;
  std::string_view short_name = tname;
  if (auto dot = short_name.rfind('.'); dot != std::string_view::npos) short_name = short_name.substr(dot + 1);
  if (short_name == "bool_" || short_name == "bool") {
    // A module name that cannot be read is cleared and the type treated as not NumPy's.
    ref module = ref::steal(PyType_GetModuleName(type));
    if (!module) PyErr_Clear();
    if (module && PyUnicode_Check(module.get()) && PyUnicode_EqualToUTF8(module.get(), "numpy")) {
      auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
      if (nb_bool == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                     qualified_type_name(obj).c_str());
        fail_with_note(name);
      }
      int r = nb_bool(obj);
      if (r < 0) fail_with_note(name);
      return r != 0;
    }
  }
  raise_not_instance(obj, "bool", name);
}

std::int64_t i64_arg(PyObject* obj, const char* name) {
  // -1 is also a valid result, so only PyErr_Occurred tells a failure apart; a value out of range
  // raises OverflowError.
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) fail_with_note(name);
  return v;
}

std::uint64_t u64_arg(PyObject* obj, const char* name) {
  // PyNumber_Index first, because PyLong_AsUnsignedLongLong accepts only ints; a negative value
  // raises OverflowError there.
  ref index = ref::steal(PyNumber_Index(obj));
  if (!index) fail_with_note(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // 2^64 - 1 is a valid result equal to the error sentinel, hence the PyErr_Occurred check.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_with_note(name);
  return v;
}

double f64_arg(PyObject* obj, const char* name) {
  // Accepts whatever PyFloat_AsDouble converts; -1.0 is ambiguous exactly as in i64_arg.
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) fail_with_note(name);
  return v;
}

namespace {
// Walks a sequence parameter: refuses str, checks the sequence protocol, reserves from the length
// (capped: a hostile __len__ must not exhaust memory), then iterates.
template <class F>
void each_item(PyObject* obj, const char* name, std::size_t* reserve, F&& fn) {
  // A str is itself a sequence of one-character strs, so it is refused explicitly.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' cannot be taken as a list of items");
    fail_with_note(name);
  }
  if (!PySequence_Check(obj)) raise_not_instance(obj, "Sequence", name);
  Py_ssize_t len = PyObject_Size(obj);
  if (len < 0) PyErr_Clear();
  *reserve = len < 0 ? 0 : std::min<std::size_t>(std::size_t(len), 4096);
  ref it = ref::steal(PyObject_GetIter(obj));
  if (!it) fail_with_note(name);
  while (PyObject* raw = PyIter_Next(it.get())) fn(ref::steal(raw));
  // PyIter_Next returns null both at the end and on error; only a set error marks the failure.
  if (PyErr_Occurred()) fail_with_note(name);
}
}  // namespace

std::vector<std::string> text_seq_arg(PyObject* obj, const char* name) {
  std::vector<std::string> out;
  std::size_t reserve = 0;
  bool reserved = false;
  each_item(obj, name, &reserve, [&](ref item) {
    // Reserving on the first item leaves an empty sequence with no allocation.
    if (!reserved) out.reserve(reserve), reserved = true;
    // Each item is checked strictly, and its failure note names the sequence parameter.
    out.emplace_back(text_arg(item.get(), name));
  });
  return out;
}

std::optional<std::vector<std::string>> opt_text_seq_arg(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return text_seq_arg(obj, name);
}

std::vector<ref> obj_seq_arg(PyObject* obj, const char* name) {
  std::vector<ref> out;
  std::size_t reserve = 0;
  bool reserved = false;
  each_item(obj, name, &reserve, [&](ref item) {
    if (!reserved) out.reserve(reserve), reserved = true;
    out.push_back(std::move(item));
  });
  return out;
}

PyObject* dict_arg(PyObject* obj, const char* name) {
  if (!PyDict_Check(obj)) raise_not_instance(obj, "dict", name);
  return obj;
}

PyObject* instance_arg(PyObject* obj, PyTypeObject* type, const char* name) {
  // Exact match only, so a subclass of the expected type is refused.
  if (Py_TYPE(obj) != type) {
    std::string_view full = type->tp_name;  // "builtins.<Name>"
    // "builtins.Name" gives "Name"; a name without a dot gives npos + 1 = 0, the whole name.
    std::string expected(full.substr(full.rfind('.') + 1));
    raise_not_instance(obj, expected.c_str(), name);
  }
  return obj;
}

std::optional<std::chrono::nanoseconds> stall_timeout_duration(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  // An exact float is read directly, skipping the conversion call.
  return qf::wait_bound_from_seconds(PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : f64_arg(obj, name));
}

// ---- small helpers -------------------------------------------------------------------------

PyObject* str_of(std::string_view s) {
  // A rendered line is mostly ASCII: copied into a compact ASCII str sixteen bytes at a time while
  // its bytes are screened, where the UTF-8 decoder checks and copies it a word at a time (a
  // 300-byte line: ~400 -> ~200 instructions). Any other byte: the decoder after all.
  if (s.size() >= 16) {
    // A maxchar of 127 makes a compact ASCII str; when copy_if_ascii finds another byte, it is
    // dropped and the decoder runs, which raises on invalid UTF-8. Lines under sixteen bytes go
    // straight to the decoder.
    PyObject* str = ref::check(PyUnicode_New(Py_ssize_t(s.size()), 127)).release();
    if (copy_if_ascii(static_cast<char*>(PyUnicode_DATA(str)), s)) return str;
    Py_DECREF(str);
  }
  return ref::check(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))).release();
}
PyObject* int_of(std::int64_t v) { return ref::check(PyLong_FromLongLong(v)).release(); }
PyObject* uint_of(std::uint64_t v) { return ref::check(PyLong_FromUnsignedLongLong(v)).release(); }

PyObject* counters_dict(std::initializer_list<counter> entries) {
  ref dict = ref::check(PyDict_New());
  for (const counter& c : entries) {
    // A flag entry shows as a bool, True for any nonzero value: {"key", 3, true} gives True.
    ref v = ref::steal(c.flag ? boolean(c.value != 0) : uint_of(c.value));
    // The dict is owned by a ref, so a failing insert releases it before the throw.
    if (PyDict_SetItemString(dict.get(), c.key, v.get()) < 0) throw_error_set();
  }
  return dict.release();
}

}  // namespace qf::py
