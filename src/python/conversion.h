// Python objects into owned values and back.
//
// `convert_value` never fails because of an odd object: a kind it cannot express, or a supported
// kind whose user code raised an `Exception`, becomes a short placeholder text. Only exceptions
// that do not derive from `Exception` (KeyboardInterrupt, NativeFault, ...) propagate, as
// error_already_set. Runs attached to the interpreter on the calling thread; other threads may
// mutate the same containers meanwhile: a container's critical section is held only while reading
// its current length and one element, never while converting or calling Python code.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "core/value.h"
#include "python/binding.h"

namespace qf::py {

// Deepest depth converted normally; the top-level object is at depth 1.
inline constexpr int max_conversion_depth = 64;

// Identities of the containers on the path from the top-level object to the current one, for cycle
// detection. A fresh one per top-level object (each field value of a record). Small linear array:
// paths are short, and the first 8 entries need no allocation.
class VisitStack {
 public:
  bool contains(PyObject* obj) const noexcept;
  void push(PyObject* obj);
  void pop() noexcept;
  std::size_t size() const noexcept { return size_; }

 private:
  std::array<PyObject*, 8> inline_;  // only the first size_ entries are meaningful
  std::vector<PyObject*> spill_;     // entries past the first 8
  std::size_t size_ = 0;
};

// Pushes a container on the path for the scope of its conversion.
class visit_scope {
 public:
  visit_scope(VisitStack& stack, PyObject* obj) : stack_(stack) { stack_.push(obj); }
  ~visit_scope() { stack_.pop(); }
  visit_scope(const visit_scope&) = delete;
  visit_scope& operator=(const visit_scope&) = delete;

 private:
  VisitStack& stack_;
};

// One more level of nesting on the C stack, for as long as it lives. False when the stack is
// nearly out (the interpreter measures what is left, so a thread with a small stack reaches this
// before the depth limit): the value is then written as the depth placeholder, as past the limit.
class c_stack_level {
 public:
  c_stack_level() noexcept : entered_(Py_EnterRecursiveCall(" while converting a value") == 0) {
    if (!entered_) PyErr_Clear();  // the RecursionError: the placeholder says it
  }
  ~c_stack_level() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  c_stack_level(const c_stack_level&) = delete;
  c_stack_level& operator=(const c_stack_level&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_;
};

inline constexpr const char* depth_placeholder = "<max depth exceeded>";

// A list's current length, read in its critical section.
Py_ssize_t list_length(PyObject* list);
// The element at `i` as a new reference, or null once `i` reaches the smaller of the list's current
// length and `limit`. The critical section covers only this read, never a conversion.
PyObject* list_item(PyObject* list, Py_ssize_t i, Py_ssize_t limit);

// One object at `depth`. Throws error_already_set for exceptions that do not derive from Exception.
Value convert_value(PyObject* obj, int depth, VisitStack& stack);

// A field's value: depth 1, a fresh path.
Value convert_top(PyObject* obj);

// The fields dict of a record (dict or subclass; keys must be str: otherwise TypeError "field keys
// must be strings"). Each value is converted at depth 1 with a fresh VisitStack; keys that are not
// plain make the result pass through collapse_duplicates.
FieldMap convert_fields(PyObject* dict);

// A key is plain when its type is exactly str and it encodes as UTF-8 (no lone surrogate): a map
// of plain keys cannot render two keys alike, so it needs no collapsing.
bool is_plain_key(PyObject* key) noexcept;
// A plain key's UTF-8 text, or null when the key is not plain. Inline: a record reads a dozen.
inline const char* plain_key_text(PyObject* key, Py_ssize_t* len) noexcept {
  if (!PyUnicode_CheckExact(key)) return nullptr;
  const char* s = utf8_of(key, len);
  if (s == nullptr) PyErr_Clear();
  return s;
}

// The same for a reader inside another object's critical section, where nothing may take a lock:
// making a str's UTF-8 takes the str's own, and a thread that waits for it has its outer sections
// suspended (another thread may change the dict being read meanwhile). So only a text the key
// already has (ASCII, or UTF-8 made before) is given; for an exact str without one, null with
// `*unmade` set: the caller makes it once the section is over, and reads again.
inline const char* made_key_text(PyObject* key, Py_ssize_t* len, bool* unmade) noexcept {
  if (!PyUnicode_CheckExact(key)) return nullptr;
  if (PyUnicode_IS_COMPACT_ASCII(key)) {
    *len = PyUnicode_GET_LENGTH(key);
    return static_cast<const char*>(PyUnicode_DATA(key));
  }
  // Published with a release store after its length (CPython's unicode_fill_utf8).
  auto* const compact = reinterpret_cast<PyCompactUnicodeObject*>(key);
  const char* const s = __atomic_load_n(&compact->utf8, __ATOMIC_ACQUIRE);
  if (s == nullptr) {
    *unmade = true;
    return nullptr;
  }
  *len = compact->utf8_length;
  return s;
}

}  // namespace qf::py
