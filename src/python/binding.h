// The binding layer's common ground: owning references, the entry guard, the one argument binder,
// the converters, and the one place where core errors become Python exceptions.
//
// Every entry point is a thin typed body wrapped by `guarded` (through the calling-convention
// adapters): the guard releases deferred references and turns any escaping failure into a Python
// exception, so no C++ exception ever unwinds into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/wait.h"

namespace qf::py {

// Thrown once a Python exception is set; the entry guard turns it into the failure return value.
struct error_already_set {};

[[noreturn]] inline void throw_error_set() { throw error_already_set{}; }

// Queues `p` for the next thread that enters the module (the caller is not attached).
void defer_release(PyObject* p) noexcept;

// An owning reference. `steal` takes over a new reference, `borrow` adds one. Dropping it on a
// thread that is not attached to the interpreter hands the reference to the deferred-release pool.
class ref {
 public:
  ref() noexcept = default;
  static ref steal(PyObject* p) noexcept { return ref(p); }
  static ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return ref(p);
  }
  // Takes over the result of a C API call that returns a new reference or null with an error set.
  static ref check(PyObject* p) {
    if (p == nullptr) throw_error_set();
    return ref(p);
  }
  ref(const ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ref& operator=(ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ref() { reset(); }

  // Inline: every conversion drops a few dozen of these per record.
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) {
      if (PyThreadState_GetUnchecked() != nullptr)
        Py_DECREF(p);
      else
        defer_release(p);
    }
  }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Holds `obj`'s critical section (a no-op on the GIL build) for its lifetime, so an exception
// thrown inside still ends it. Nothing that may run Python code (a release included) belongs in one.
class critical_section {
 public:
  explicit critical_section(PyObject* obj) noexcept { PyCriticalSection_Begin(&cs_, obj); }
  ~critical_section() { PyCriticalSection_End(&cs_); }
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;

 private:
  PyCriticalSection cs_;
};

// ---- errors ---------------------------------------------------------------------------------

// The one mapping from core error codes to Python exception classes. Sets the exception and throws.
[[noreturn]] void raise(const qf::error& e);
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_fault(std::string_view message);  // NativeFault

template <class T>
T unwrap(qf::result<T>&& r) {
  if (!r) raise(r.error());
  return std::move(*r);
}

// NativeFault: derived from BaseException, created once per process, not a module attribute.
PyObject* native_fault_type();

// ---- the entry guard ------------------------------------------------------------------------

// Releases the references deferred by threads that were not attached (see defer_release).
void release_deferred() noexcept;

// Converts whatever escaped the body into a set Python exception.
void set_escaped_exception() noexcept;

// Detached from the interpreter for its lifetime. Every wait for another thread happens inside
// one: other threads (and stop-the-world pauses) must never wait on a thread that waits for a
// worker. Nothing Python may be touched while it lives.
class detached_scope {
 public:
  detached_scope() noexcept : state_(PyEval_SaveThread()) {}
  ~detached_scope() { PyEval_RestoreThread(state_); }
  detached_scope(const detached_scope&) = delete;
  detached_scope& operator=(const detached_scope&) = delete;

 private:
  PyThreadState* state_;
};

// A detached_scope that is also the poll of the core's waits (core/wait.h): at the end of every
// slice it attaches and runs the pending signal handlers, as the interpreter's own blocking calls
// do, so Ctrl-C reaches a thread waiting for a stuck sink. A handler that raises ends the wait; its
// exception is kept for the entry guard, which raises it once the body is done (by then the core
// has left everything it waited with as it was: nothing is lost by the interruption).
class interruptible_wait final : public qf::wait_poll {
 public:
  interruptible_wait() noexcept : wait_poll(slice), state_(PyEval_SaveThread()) {}
  ~interruptible_wait() { PyEval_RestoreThread(state_); }

 private:
  // Short enough that an interrupt feels immediate; each look costs one attach.
  static constexpr std::chrono::milliseconds slice{50};
  bool host_interrupts() noexcept override;
  PyThreadState* state_;
};

// Runs `body(poll)` inside an interruptible_wait and returns its result, which must not be a
// Python object. Every wait of an entry point for another thread goes through one of these (the
// registry's through its detach hook, a blocking enqueue through hand_over's scope).
template <class F>
auto run_interruptible(F&& body) {
  interruptible_wait wait;
  return body(static_cast<qf::wait_poll*>(&wait));
}

// An interrupted wait kept its exception on this thread (the guard has yet to raise it).
bool interrupt_kept() noexcept;
// The exception an interrupted wait kept on this thread, if any: raised (the body's own exception,
// if one is set, becomes its context) and true; false when there is none.
bool raise_kept_interrupt() noexcept;

// Runs `body` inside the guard; returns `failure` when it did not produce a result, or when a wait
// inside it was interrupted.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
  release_deferred();
  try {
    R r = body();
    if (!raise_kept_interrupt()) return r;
    if constexpr (std::is_pointer_v<R>) Py_XDECREF(r);
    return failure;
  } catch (const error_already_set&) {
  } catch (...) {
    set_escaped_exception();
  }
  raise_kept_interrupt();
  return failure;
}

// ---- the binder ----------------------------------------------------------------------------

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

// ---- converters ----------------------------------------------------------------------------
// Each converter takes the parameter's name; on failure it attaches the note
// "while processing '<name>'" to the exception and throws error_already_set.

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

inline PyObject* new_ref(PyObject* p) noexcept { return Py_NewRef(p); }
inline PyObject* none() noexcept { return Py_NewRef(Py_None); }
inline PyObject* boolean(bool b) noexcept { return Py_NewRef(b ? Py_True : Py_False); }
PyObject* str_of(std::string_view s);  // new str or throws
PyObject* int_of(std::int64_t v);
PyObject* uint_of(std::uint64_t v);

// Interned attribute names, created once per process.
// An optional argument that was passed and is not None.
inline bool given(PyObject* obj) noexcept { return obj != nullptr && obj != Py_None; }

// The interned str of `text`, made on first use into `slot` and kept for the life of the process;
// racing first uses each intern it and one result is kept. Null, with the error set, when interning
// fails. Every cached name of the module goes through this one function.
PyObject* intern_once(std::atomic<PyObject*>& slot, const char* text) noexcept;

// Names the module itself looks up; throws error_already_set when one cannot be made.
enum class name_id : std::size_t {
  all,               // "__all__"
  add_note,          // "add_note"
  dunder_name,       // "__name__"
  name,              // "name"
  members,           // "__members__"
  value,             // "value"
  isoformat,         // "isoformat"
  hex,               // "hex"
  int_,              // "int"
  dataclass_fields,  // "__dataclass_fields__"
  fields,            // "fields"
  loads,             // "loads"
  count
};
PyObject* interned(name_id id);

}  // namespace qf::py
