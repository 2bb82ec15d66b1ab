// The argument converters, one per parameter kind, and the makers of the few Python values the
// entry points return. Each converter takes the parameter's name; on failure it attaches the note
// "while processing '<name>'" to the exception and throws error_already_set.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/errors.h"

namespace qf::py {

// Attaches the note to the exception currently set.
void add_note(const char* param_name) noexcept;

// Raises TypeError "'<qualified type name>' object is not an instance of '<expected>'", or
// "'None' is not an instance of '<expected>'" for None, with the note.
[[noreturn]] void raise_not_instance(PyObject* obj, const char* expected, const char* param_name);

// Strict: a lone surrogate raises UnicodeEncodeError. The view lives as long as the str does.
std::string_view text_arg(PyObject* obj, const char* name);
// None (or omitted) gives nullopt.
std::optional<std::string_view> opt_text_arg(PyObject* obj, const char* name);
// Lossy: lone surrogates become U+FFFD (the text_of rule). Refuses non-str like text_arg.
std::string lossy_text_arg(PyObject* obj, const char* name);

// The UTF-8 text of a str (or subclass) as PyUnicode_AsUTF8AndSize gives it, without the call for
// compact ASCII strings, whose characters are their UTF-8 (most keys and values of a record).
inline const char* utf8_of(PyObject* str, Py_ssize_t* len) noexcept {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    *len = PyUnicode_GET_LENGTH(str);
    return static_cast<const char*>(PyUnicode_DATA(str));
  }
  return PyUnicode_AsUTF8AndSize(str, len);
}

// A str argument's UTF-8 text without a copy when it has one; lone surrogates are repaired (U+FFFD,
// the text_of rule) into owned storage instead of being refused. Lives as long as the str does.
class text_view {
 public:
  text_view() = default;
  // Inline up to the text: most arguments are ASCII, which utf8_of reads without a call.
  text_view(PyObject* obj, const char* name) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_Check(obj) ? utf8_of(obj, &len) : nullptr;
    if (s != nullptr) {
      view_ = {s, static_cast<std::size_t>(len)};
    } else {
      take_other(obj, name);
    }
  }
  std::string_view get() const noexcept { return view_; }

 private:
  // Not a str (raises), or a str holding surrogates (repaired; utf8_of left an error set).
  void take_other(PyObject* obj, const char* name);

  std::string_view view_;
  std::unique_ptr<std::string> repaired_;  // what view_ shows, for a str holding surrogates
};

// The UTF-8 text of a str (or subclass), surrogates repaired; `obj` must be a str.
std::string text_of(PyObject* str);
// Appends text_of(str) to `out` without an intermediate copy on the common path.
void append_text_of(PyObject* str, std::string& out);

bool flag_arg(PyObject* obj, const char* name);
std::int64_t i64_arg(PyObject* obj, const char* name);
std::uint64_t u64_arg(PyObject* obj, const char* name);
double f64_arg(PyObject* obj, const char* name);
std::vector<std::string> text_seq_arg(PyObject* obj, const char* name);
std::optional<std::vector<std::string>> opt_text_seq_arg(PyObject* obj, const char* name);
std::vector<ref> obj_seq_arg(PyObject* obj, const char* name);
PyObject* dict_arg(PyObject* obj, const char* name);  // borrowed, checked exact-or-subclass dict
// An instance of one of our classes (exact type; they cannot be subclassed).
PyObject* instance_arg(PyObject* obj, PyTypeObject* type, const char* name);

// The optional `stall_timeout` of flush/close/drain calls: nullopt means no limit.
std::optional<std::chrono::nanoseconds> stall_timeout_duration(PyObject* obj, const char* name = "stall_timeout");

// ---- small helpers -------------------------------------------------------------------------

inline PyObject* none() noexcept { return Py_NewRef(Py_None); }
inline PyObject* boolean(bool b) noexcept { return Py_NewRef(b ? Py_True : Py_False); }
PyObject* str_of(std::string_view s);  // new str or throws
PyObject* int_of(std::int64_t v);
PyObject* uint_of(std::uint64_t v);

// One entry of a counters dict (metrics, statistics): a count, or a state flag.
struct counter {
  const char* key;
  std::uint64_t value;
  bool flag = false;  // shown as a bool
};
// A new dict of `entries`, in order.
PyObject* counters_dict(std::initializer_list<counter> entries);

// An optional argument that was passed and is not None.
inline bool given(PyObject* obj) noexcept { return obj != nullptr && obj != Py_None; }

}  // namespace qf::py
