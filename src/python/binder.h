// The one argument binder: a static signature per entry point (names, defaults, keyword-only
// markers) binds every call and produces every binding error text, its docstring's signature line,
// and its method-table row. Adapters put each calling convention's typed body inside the guard.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "python/errors.h"

namespace qf::py {

struct param {
  const char* name;
  // The default as the signature line shows it ("None", "0", "\"memory\""); null when required.
  const char* default_text = nullptr;
  bool keyword_only = false;

  constexpr bool required() const noexcept { return default_text == nullptr; }
};

// Binds one call into `out` (one borrowed pointer per parameter, null when omitted). Produces every
// arity and keyword error, in the order: surplus positionals, keywords in order given, missing
// positionals, missing keyword-only parameters.
void bind_fast(const char* callable, std::span<const param> params, std::atomic<PyObject*>* names,
               PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out);
void bind_tuple(const char* callable, std::span<const param> params, std::atomic<PyObject*>* names, PyObject* args,
                PyObject* kwargs, PyObject** out);

// One parameter list from shared pieces: entry points of a family share runs of parameters.
template <std::size_t... N>
constexpr std::array<param, (N + ...)> join_params(const std::array<param, N>&... parts) {
  std::array<param, (N + ...)> out{};
  std::size_t i = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + i), i += N), ...);
  return out;
}

// The parameters before the first keyword-only one.
constexpr std::size_t positional_count(std::span<const param> params) noexcept {
  std::size_t n = 0;
  while (n < params.size() && !params[n].keyword_only) ++n;
  return n;
}
// Parameters up to and including the last required one; SIZE_MAX when one of those is keyword-only
// (such calls always need the keyword checks).
constexpr std::size_t required_prefix(std::span<const param> params) noexcept {
  std::size_t n = params.size();
  while (n > 0 && !params[n - 1].required()) --n;
  for (std::size_t i = 0; i < n; ++i)
    if (params[i].keyword_only) return SIZE_MAX;
  return n;
}

// The docstring of an entry point: the signature line the interpreter reads back as
// `__text_signature__`, made from the binder's table, then `body`. `callable` is the binder's name:
// "f()" gives "f(params)", "C.m()" gives "m($self, params)" and "C.__new__()" gives "C(params)".
// Made once, while the module's tables are initialised, and kept for the life of the process.
const char* docstring(const char* callable, std::span<const param> params, const char* body = "");

// One static description per entry point. `callable` is the name used in messages, e.g.
// "merge_fields()" or "NativeFilter.allow()" (constructors: "NativeFilter.__new__()"). Each is
// declared `constinit`: method tables in other files read it while they are being initialised.
template <std::size_t N>
struct signature {
  const char* callable;
  std::array<param, N> params;
  mutable std::array<std::atomic<PyObject*>, N> names{};  // interned on first use
  // A call that passes at least every parameter up to the last required one, all by position and
  // none too many, binds by copying alone (a fused log call: ~100 instructions less).
  std::size_t plain_min = required_prefix(params), plain_max = positional_count(params);

  using args = std::array<PyObject*, N>;
  args bind(PyObject* const* a, Py_ssize_t nargsf, PyObject* kwnames) const {
    args out{};
    const auto n = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    if (kwnames == nullptr && n >= plain_min && n <= plain_max) {
      for (std::size_t i = 0; i < n; ++i) out[i] = a[i];
      return out;
    }
    bind_fast(callable, params, names.data(), a, nargsf, kwnames, out.data());
    return out;
  }
  args bind(PyObject* tuple, PyObject* dict) const {
    args out{};
    bind_tuple(callable, params, names.data(), tuple, dict, out.data());
    return out;
  }
};

template <std::size_t N>
const char* docstring(const signature<N>& sig, const char* body = "") {
  return docstring(sig.callable, sig.params, body);
}

// The name a method table shows for a binder name: "m" of "C.m()", "f" of "f()"; kept for the life
// of the process.
const char* member_name(const char* callable);

// Adapters from the interpreter's calling conventions to typed bodies, each inside the guard.
//   Body: PyObject* (PyObject* self, const typename signature<N>::args&)
template <auto& Sig, auto Body>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] { return Body(self, Sig.bind(args, nargsf, kwnames)); });
}
//   Body: PyObject* (PyObject* self)
template <auto Body>
PyObject* noargs(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] { return Body(self); });
}
//   Body: PyObject* (PyTypeObject* type, const args&)
template <auto& Sig, auto Body>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] { return Body(type, Sig.bind(args, kwargs)); });
}
//   Body: PyObject* (PyObject* self)
template <auto Body>
PyObject* getter(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return Body(self); });
}

// One method-table row (functions and methods alike), named and documented from its signature.
template <auto& Sig, auto Body>
PyMethodDef method_row(const char* body = "") {
  return {member_name(Sig.callable), _PyCFunction_CAST((fastcall<Sig, Body>)), METH_FASTCALL | METH_KEYWORDS,
          docstring(Sig, body)};
}
// The same for an entry point without parameters, named by its binder name ("C.m()", "f()").
template <auto Body>
PyMethodDef noargs_row(const char* callable, const char* body = "") {
  return {member_name(callable), noargs<Body>, METH_NOARGS, docstring(callable, {}, body)};
}

}  // namespace qf::py
