/*
 * Binds Python call arguments to a fixed parameter table and builds the text that describes that
 * table. bind_fast (vectorcall) and bind_tuple (tuple plus dict) copy positionals into `out`, then
 * route each keyword through bind_keyword. bind_keyword finds the slot with find_param, which
 * compares against per-parameter names interned once into `names`. Missing required parameters are
 * reported last, positional ones before keyword-only ones. Every failure sets a Python TypeError
 * and throws through throw_error_set, leaving `out` partly filled; docstring and member_name store
 * their text in a process-wide deque so the returned pointers stay valid.
 */
#include "python/binder.h"

#include <deque>
#include <string>
#include <string_view>

#include "python/names.h"

namespace qf::py {

namespace {

// Interns the parameter name on first use and caches it in its slot; a null from interning, which
// leaves an error set, becomes a throw.
PyObject* param_name(std::span<const param> params, std::atomic<PyObject*>* names, std::size_t i) {
  PyObject* n = intern_once(names[i], params[i].name);
  if (n == nullptr) throw_error_set();
  return n;
}

// Index of the parameter named `key`, or -1.
Py_ssize_t find_param(std::span<const param> params, std::atomic<PyObject*>* names, PyObject* key) {
  // The identity pass matches interned keyword strings without comparing text; the text pass
  // catches equal strings that are not the interned object, and a non-str key falls through to -1,
  // which bind_keyword reports as unexpected.
  for (std::size_t i = 0; i < params.size(); ++i)
    if (param_name(params, names, i) == key) return Py_ssize_t(i);
  if (!PyUnicode_Check(key)) return -1;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (PyUnicode_EqualToUTF8(key, params[i].name)) return Py_ssize_t(i);
  }
  return -1;
}

// min counts only required parameters among the positional ones: for (a, b=1, *, c) max is 2 and
// min is 1, so three positionals give "takes from 1 to 2 positional arguments but 3 were given".
[[noreturn]] void too_many(const char* callable, std::span<const param> params, Py_ssize_t given) {
  std::size_t max = positional_count(params), min = 0;
  for (std::size_t i = 0; i < max; ++i) min += params[i].required();
  const char* verb = given == 1 ? "was" : "were";
  if (min == max)
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", callable, max, given, verb);
  else
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", callable, min, max,
                 given, verb);
  throw_error_set();
}

// Gathers every required parameter of one kind that bound nothing and raises a single error naming
// them all.
void check_missing(const char* callable, std::span<const param> params, PyObject** out, bool keyword_only) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i].keyword_only == keyword_only && params[i].required() && out[i] == nullptr)
      missing.push_back(params[i].name);
  if (missing.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Two names join with " and "; three or more use commas, with ", and " before the last, e.g.
    // 'a', 'b', and 'c'.
    if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    list += '\'';
    list += missing[i];
    list += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", callable, missing.size(),
               keyword_only ? "keyword" : "positional", missing.size() == 1 ? "argument" : "arguments", list.c_str());
  throw_error_set();
}

// Rejects a keyword whose slot was already filled by a positional or an earlier keyword, naming
// the parameter as declared.
void bind_keyword(const char* callable, std::span<const param> params, std::atomic<PyObject*>* names, PyObject* key,
                  PyObject* value, PyObject** out) {
  Py_ssize_t i = find_param(params, names, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", callable, key);
    throw_error_set();
  }
  if (out[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", callable, params[i].name);
    throw_error_set();
  }
  out[i] = value;
}

}  // namespace

void bind_fast(const char* callable, std::span<const param> params, std::atomic<PyObject*>* names,
               PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // Surplus positionals are rejected before anything is copied, so writes to `out` stay within the
  // positional prefix.
  if (std::size_t(nargs) > positional_count(params)) too_many(callable, params, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Keyword values follow the nargs positionals in `args`, in kwnames order, hence args[nargs +
    // k].
    for (Py_ssize_t k = 0; k < nkw; ++k)
      bind_keyword(callable, params, names, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
  }
  // The usual call passes every parameter up to the last required one by position.
  if (kwnames == nullptr && std::size_t(nargs) >= required_prefix(params)) return;
  // Reached when keywords were given or too few positionals were; required_prefix is SIZE_MAX when
  // a required parameter is keyword-only, so such calls always get here.
  check_missing(callable, params, out, false);
  check_missing(callable, params, out, true);
}

// Same steps as bind_fast, with keywords taken in the dict's iteration order and the missing
// checks always run.
void bind_tuple(const char* callable, std::span<const param> params, std::atomic<PyObject*>* names, PyObject* args,
                PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (std::size_t(nargs) > positional_count(params)) too_many(callable, params, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    // The keyword dict is built for this call and owned by the caller's frame: not shared.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(callable, params, names, key, value, out);
  }
  check_missing(callable, params, out, false);
  check_missing(callable, params, out, true);
}

namespace {

// Method tables point into these texts for the life of the process, so they are never freed.
const char* keep(std::string text) {
  // A deque never moves existing strings when it grows, so earlier c_str() pointers stay valid;
  // the deque itself is never deleted.
  static auto* texts = new std::deque<std::string>;
  return texts->emplace_back(std::move(text)).c_str();
}

}  // namespace

// Expects the name to end in "()": "C.m()" gives "m", and "f()" gives "f" because rfind returns
// npos and npos + 1 wraps to 0.
const char* member_name(const char* callable) {
  std::string_view name(callable);
  name.remove_suffix(2);  // "()"
  return keep(std::string(name.substr(name.rfind('.') + 1)));
}

// For "C.m()" with (a, b=None, *, c) this builds "m($self, a, b=None, *, c)" then "\n--\n\n" and
// body; "C.__new__()" uses the type name "C" and omits $self.
const char* docstring(const char* callable, std::span<const param> params, const char* body) {
  std::string_view name(callable);
  name.remove_suffix(2);  // "()"
  const std::size_t dot = name.rfind('.');
  const std::string_view member = dot == std::string_view::npos ? name : name.substr(dot + 1);
  const bool constructor = member == "__new__", self = member != name && !constructor;
  std::string text(constructor ? name.substr(0, dot) : member);
  text += self ? "($self" : "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0 || self) text += ", ";
    // The "*" marker is written once, before the first keyword-only parameter in a run.
    if (params[i].keyword_only && (i == 0 || !params[i - 1].keyword_only)) text += "*, ";
    text += params[i].name;
    if (!params[i].required()) (text += '=') += params[i].default_text;
  }
  (text += ")\n--\n\n") += body;
  return keep(std::move(text));
}

}  // namespace qf::py
