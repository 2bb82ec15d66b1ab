/*
 * Shared runtime behind the Python entry points: releasing references dropped by detached threads,
 * keeping and re-raising interruptions, translating errors, interning names, binding arguments and
 * converting them to typed values. Converters check a Python object, convert it, and on failure
 * attach a "while processing" note naming the parameter before throwing through throw_error_set.
 * Core errors (qf::error) map to Python exception types, and internal failures use a BaseException
 * subclass created on first use. An interruption caught during a wait is stored per thread and
 * raised only when raise_kept_interrupt runs. Interned strings are cached in atomic slots read by
 * all threads.
 */
#include "python/binding.h"

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <new>

#include "core/duration.h"
#include "core/utf8.h"

namespace qf::py {

// ---- references and the deferred-release pool ------------------------------------------------

namespace {

// References dropped by threads that are not attached to the interpreter, released by the next
// thread that enters the module: a lock-free list, pushed onto and taken whole by one exchange, so
// a forked child can never inherit it locked by a thread that no longer exists.
struct deferred {
  PyObject* object;
  deferred* next;
};

// Head of the pending list; null when nothing waits.
constinit std::atomic<deferred*> deferred_head{nullptr};

// The exception that ended an interruptible wait on this thread, until the entry guard raises it.
thread_local PyObject* kept_interrupt = nullptr;

}  // namespace

// Pushes with a compare-exchange loop: on failure compare_exchange_weak reloads node->next with
// the current head, so each retry links to the newest node, and release order pairs with the
// acquire exchange in release_deferred.
void defer_release(PyObject* p) noexcept {
  auto* node = new (std::nothrow) deferred{p, nullptr};
  // Out of memory while deferring: leaking one reference is the only safe choice here.
  if (node == nullptr) return;
  node->next = deferred_head.load(std::memory_order_relaxed);
  while (!deferred_head.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// ---- the entry guard ------------------------------------------------------------------------

void release_deferred() noexcept {
  // A relaxed check lets the common empty case skip the exchange; taking the whole list in one
  // exchange leaves concurrent pushers a fresh empty head.
  if (deferred_head.load(std::memory_order_relaxed) == nullptr) return;
  deferred* d = deferred_head.exchange(nullptr, std::memory_order_acquire);
  while (d != nullptr) {
    // Owns the node so it is freed once its next pointer is read and its reference dropped; nodes
    // are released newest first.
    std::unique_ptr<deferred> node(d);
    d = d->next;
    Py_DECREF(node->object);
  }
}

// Re-attaches the thread so signal handlers can run, then detaches again; state_ carries the
// thread state across the two calls.
bool interruptible_wait::host_interrupts() noexcept {
  PyEval_RestoreThread(state_);
  const bool raised = PyErr_CheckSignals() < 0;
  if (raised) {
    // Kept aside: the core still has to put things back, and may run Python code while it does.
    Py_XDECREF(std::exchange(kept_interrupt, PyErr_GetRaisedException()));
  }
  state_ = PyEval_SaveThread();
  return raised;
}

// True while an interruption waits for the entry guard.
bool interrupt_kept() noexcept { return kept_interrupt != nullptr; }

// An exception already set becomes the context of the interruption, which then replaces it as the
// raised exception; the kept reference passes to the interpreter.
bool raise_kept_interrupt() noexcept {
  if (kept_interrupt == nullptr) [[likely]]
    return false;
  PyObject* interrupt = std::exchange(kept_interrupt, nullptr);
  if (PyObject* other = PyErr_GetRaisedException()) PyException_SetContext(interrupt, other);
  PyErr_SetRaisedException(interrupt);
  return true;
}

namespace {
constexpr const char* fault_generic = "internal error in the quillframe native core";
}

// Double-checked creation: the acquire load skips the lock once the type is published, and under
// the lock a relaxed reload suffices. On failure nothing is stored, the error stays set, and a
// later call tries again.
PyObject* native_fault_type() {
  static std::atomic<PyObject*> type{nullptr};
  static PyMutex lock{};
  if (PyObject* t = type.load(std::memory_order_acquire)) return t;
  PyMutex_Lock(&lock);
  PyObject* t = type.load(std::memory_order_relaxed);
  if (t == nullptr) {
    t = PyErr_NewExceptionWithDoc(
        "quillframe._native.NativeFault",
        "Raised when the module's native code fails internally.\n\n"
        "It derives from BaseException, so it typically propagates all the way through the stack\n"
        "and ends the interpreter.",
        PyExc_BaseException, nullptr);
    if (t != nullptr) type.store(t, std::memory_order_release);
  }
  PyMutex_Unlock(&lock);
  return t;
}

// An empty message gets the generic text; if the type or the message string cannot be made, the
// error from that failure is what throw_error_set carries.
[[noreturn]] void raise_fault(std::string_view message) {
  PyObject* type = native_fault_type();
  if (type != nullptr) {
    if (message.empty()) message = fault_generic;
    ref text = ref::steal(PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size())));
    if (text) PyErr_SetObject(type, text.get());
  }
  throw_error_set();
}

[[noreturn]] void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw_error_set();
}

// The no_memory, internal and interrupted cases leave through noreturn calls inside the switch, so
// only the three plain mappings reach the decode below; invalid UTF-8 in the message is replaced
// rather than failing.
[[noreturn]] void raise(const qf::error& e) {
  PyObject* type = nullptr;
  switch (e.code) {
    case errc::invalid_value: type = PyExc_ValueError; break;
    case errc::invalid_type: type = PyExc_TypeError; break;
    case errc::overflow: type = PyExc_OverflowError; break;
    case errc::no_memory: PyErr_NoMemory(); throw_error_set();
    case errc::internal: raise_fault(e.message);
    case errc::interrupted:
      // The interruption is already kept for the entry guard, which raises it.
      if (interrupt_kept()) throw_error_set();
      // With no kept interruption there is nothing to re-raise, so the code is treated as an
      // internal fault.
      raise_fault(e.message);
  }
  ref text = ref::check(PyUnicode_DecodeUTF8(e.message.data(), Py_ssize_t(e.message.size()), "replace"));
  PyErr_SetObject(type, text.get());
  throw_error_set();
}

// Must run inside a catch handler, since the bare rethrow recovers the active exception.
// raise_fault sets the Python error and then throws; that throw is swallowed because this function
// is noexcept and only needs the error left set.
void set_escaped_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    try {
      raise_fault(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      raise_fault({});
    } catch (...) {
    }
  }
}

// ---- interned names -------------------------------------------------------------------------

PyObject* intern_once(std::atomic<PyObject*>& slot, const char* text) noexcept {
  // Racing threads may both intern the text; the loser's exchange fails, loads the winner into n,
  // drops its own string and returns n, so each slot holds one reference.
  PyObject* n = slot.load(std::memory_order_acquire);
  if (n != nullptr) return n;
  PyObject* fresh = PyUnicode_InternFromString(text);
  if (fresh == nullptr) return nullptr;
  if (slot.compare_exchange_strong(n, fresh, std::memory_order_acq_rel)) return fresh;
  Py_DECREF(fresh);
  return n;
}

namespace {

// Each text's position is the name_id it serves; the static_assert keeps the table and the enum
// the same length.
constexpr const char* name_texts[] = {"__all__", "add_note",  "__name__", "name", "__members__",
                                      "value",   "isoformat", "hex",      "int",  "__dataclass_fields__",
                                      "fields",  "loads"};
static_assert(std::size(name_texts) == static_cast<std::size_t>(name_id::count));
std::atomic<PyObject*> name_slots[std::size(name_texts)];

PyObject* interned_or_null(name_id id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  return intern_once(name_slots[i], name_texts[i]);
}

}  // namespace

// Throwing form of interned_or_null; the noexcept add_note uses the null-returning form.
PyObject* interned(name_id id) {
  PyObject* n = interned_or_null(id);
  if (n == nullptr) throw_error_set();
  return n;
}

// ---- the binder ----------------------------------------------------------------------------

namespace {

// Interns the parameter name on first use; a null result, with its error set, becomes a throw.
PyObject* param_name(std::span<const param> params, std::atomic<PyObject*>* names, std::size_t i) {
  PyObject* n = intern_once(names[i], params[i].name);
  if (n == nullptr) throw_error_set();
  return n;
}

// Index of the parameter named `key`, or -1.
Py_ssize_t find_param(std::span<const param> params, std::atomic<PyObject*>* names, PyObject* key) {
  // Identity comparison against the interned names first, then a text comparison for str keys that
  // are not those objects.
  for (std::size_t i = 0; i < params.size(); ++i)
    if (param_name(params, names, i) == key) return Py_ssize_t(i);
  if (!PyUnicode_Check(key)) return -1;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (PyUnicode_EqualToUTF8(key, params[i].name)) return Py_ssize_t(i);
  }
  return -1;
}

// Example: (a, b=1, *, c) with three positionals reports "from 1 to 2"; with no optional
// positionals the shorter form is used.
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

// Raises one TypeError listing all missing required parameters of the requested kind, joined as
// 'a' and 'b' or 'a', 'b', and 'c'.
void check_missing(const char* callable, std::span<const param> params, PyObject** out, bool keyword_only) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i].keyword_only == keyword_only && params[i].required() && out[i] == nullptr)
      missing.push_back(params[i].name);
  if (missing.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    list += '\'';
    list += missing[i];
    list += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", callable, missing.size(),
               keyword_only ? "keyword" : "positional", missing.size() == 1 ? "argument" : "arguments", list.c_str());
  throw_error_set();
}

// An unknown name and a slot already filled by a positional or an earlier keyword are both
// TypeErrors.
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

// Positionals are checked and copied first, then keywords bound in order, whose values sit at
// args[nargs + k]; missing checks are skipped only for keyword-free calls covering the required
// prefix.
void bind_fast(const char* callable, std::span<const param> params, std::atomic<PyObject*>* names,
               PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (std::size_t(nargs) > positional_count(params)) too_many(callable, params, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      bind_keyword(callable, params, names, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
  }
  // The usual call passes every parameter up to the last required one by position.
  if (kwnames == nullptr && std::size_t(nargs) >= required_prefix(params)) return;
  check_missing(callable, params, out, false);
  check_missing(callable, params, out, true);
}

// Keywords come from the dict in its iteration order; the missing checks always run.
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

// "C.m()" with (a, b=None) gives "m($self, a, b=None)\n--\n\n" plus body; "C.__new__()" names the
// type instead and drops $self.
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
    // The "*" marker precedes only the first keyword-only parameter in a run.
    if (params[i].keyword_only && (i == 0 || !params[i - 1].keyword_only)) text += "*, ";
    text += params[i].name;
    if (!params[i].required()) (text += '=') += params[i].default_text;
  }
  (text += ")\n--\n\n") += body;
  // Method tables point into these texts for the life of the process, so they are never freed.
  static auto* texts = new std::deque<std::string>;
  // Deque elements never move on growth, so the returned pointer stays valid for the life of the
  // process.
  return texts->emplace_back(std::move(text)).c_str();
}

// ---- converters ----------------------------------------------------------------------------

void add_note(const char* param_name) noexcept {
  // Takes the pending exception, calls its add_note with "while processing '<name>'" and raises it
  // again; any failure building or attaching the note is cleared, so the original exception is
  // what stays set. With nothing pending it does nothing.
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
  PyErr_SetRaisedException(exc);
}

namespace {
[[noreturn]] void fail_with_note(const char* name) {
  add_note(name);
  throw_error_set();
}

// Falls back to a placeholder and clears the error, so a TypeError message can still be built when
// the type name cannot be read.
std::string qualified_type_name(PyObject* obj) {
  PyObject* q = PyType_GetQualName(Py_TYPE(obj));
  const char* s = q != nullptr ? PyUnicode_AsUTF8(q) : nullptr;
  std::string out = s != nullptr ? s : "<failed to extract type name>";
  if (s == nullptr) PyErr_Clear();
  Py_XDECREF(q);
  return out;
}
}  // namespace

// None gets its own wording instead of its type name.
[[noreturn]] void raise_not_instance(PyObject* obj, const char* expected, const char* param_name) {
  if (obj == Py_None)
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  else
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", qualified_type_name(obj).c_str(), expected);
  fail_with_note(param_name);
}

std::string_view text_arg(PyObject* obj, const char* name) {
  // A null from utf8_of, with its error set, is reported with the parameter note.
  if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str", name);
  Py_ssize_t len = 0;
  const char* s = utf8_of(obj, &len);
  if (s == nullptr) fail_with_note(name);
  return {s, std::size_t(len)};
}

std::optional<std::string_view> opt_text_arg(PyObject* obj, const char* name) {
  // A null slot (parameter omitted) and None both give no value.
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
  // Slow path, taken only when utf8_of fails; its error is cleared above and the code points are
  // encoded one by one.
  Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  // Three bytes per code point covers any BMP character or U+FFFD; a paired character needs four
  // bytes but consumes two code units.
  out.reserve(out.size() + std::size_t(n) * 3);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // A high surrogate pairs only with a low one directly after it; i + 1 < n keeps the read in
    // range.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      Py_UCS4 d = PyUnicode_READ(kind, data, i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        // E.g. 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    // Anything still in the surrogate range, an unpaired high or a lone low, becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    qf::append_utf8(c, out);
  }
}

std::string text_of(PyObject* str) {
  std::string out;
  append_text_of(str, out);
  return out;
}

void text_view::take_other(PyObject* obj, const char* name) {
  PyErr_Clear();  // utf8_of's, for a str holding surrogates
  // The repaired string lives on the heap behind repaired_, and view_ refers to that storage.
  repaired_ = std::make_unique<std::string>(lossy_text_arg(obj, name));
  view_ = *repaired_;
}

std::string lossy_text_arg(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str", name);
  return text_of(obj);
}

// Accepts only the True and False singletons, or an object whose type is named bool_ or bool and
// whose module is numpy; ints and other truthy objects are rejected.
bool flag_arg(PyObject* obj, const char* name) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  PyTypeObject* type = Py_TYPE(obj);
  // NumPy booleans are accepted through their truth slot, without importing NumPy.
  const char* tname = type->tp_name;
  std::string_view short_name = tname;
  if (auto dot = short_name.rfind('.'); dot != std::string_view::npos) short_name = short_name.substr(dot + 1);
  if (short_name == "bool_" || short_name == "bool") {
    ref module = ref::steal(PyType_GetModuleName(type));
    // Failing to read the module name is cleared and simply counts as not numpy.
    if (!module) PyErr_Clear();
    if (module && PyUnicode_Check(module.get()) && PyUnicode_EqualToUTF8(module.get(), "numpy")) {
      auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
      if (nb_bool == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                     qualified_type_name(obj).c_str());
        fail_with_note(name);
      }
      int r = nb_bool(obj);
      // A negative result means __bool__ raised; that error is kept and given the note.
      if (r < 0) fail_with_note(name);
      return r != 0;
    }
  }
  raise_not_instance(obj, "bool", name);
}

std::int64_t i64_arg(PyObject* obj, const char* name) {
  // -1 is a valid value, so only -1 with an error set counts as failure, such as a non-int or an
  // out-of-range int.
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) fail_with_note(name);
  return v;
}

std::uint64_t u64_arg(PyObject* obj, const char* name) {
  // Converting through __index__ accepts any object with that method; a negative value then fails
  // in PyLong_AsUnsignedLongLong with an OverflowError.
  ref index = ref::steal(PyNumber_Index(obj));
  if (!index) fail_with_note(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_with_note(name);
  return v;
}

double f64_arg(PyObject* obj, const char* name) {
  // As with the integer converters, -1.0 alone is not a failure; an error must also be set.
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) fail_with_note(name);
  return v;
}

namespace {
// Walks a sequence parameter: refuses str, checks the sequence protocol, reserves from the length
// (capped: a hostile __len__ must not exhaust memory), then iterates.
template <class F>
void each_item(PyObject* obj, const char* name, std::size_t* reserve, F&& fn) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' cannot be taken as a list of items");
    fail_with_note(name);
  }
  if (!PySequence_Check(obj)) raise_not_instance(obj, "Sequence", name);
  // A failing __len__ does not fail the call: its error is cleared and nothing is reserved. A
  // __len__ of one million reserves only 4096 slots, and the vector grows as items arrive.
  Py_ssize_t len = PyObject_Size(obj);
  if (len < 0) PyErr_Clear();
  *reserve = len < 0 ? 0 : std::min<std::size_t>(std::size_t(len), 4096);
  ref it = ref::steal(PyObject_GetIter(obj));
  if (!it) fail_with_note(name);
  while (PyObject* raw = PyIter_Next(it.get())) fn(ref::steal(raw));
  if (PyErr_Occurred()) fail_with_note(name);
}
}  // namespace

// The length is known only once each_item has measured it, so the reserve is applied on the first
// item and an empty sequence allocates nothing; each item must itself be a str.
std::vector<std::string> text_seq_arg(PyObject* obj, const char* name) {
  std::vector<std::string> out;
  std::size_t reserve = 0;
  bool reserved = false;
  each_item(obj, name, &reserve, [&](ref item) {
    if (!reserved) out.reserve(reserve), reserved = true;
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
  // Exact type match, so subclasses are rejected; the expected name is tp_name after its last dot.
  if (Py_TYPE(obj) != type) {
    std::string_view full = type->tp_name;  // "builtins.<Name>"
    std::string expected(full.substr(full.rfind('.') + 1));
    raise_not_instance(obj, expected.c_str(), name);
  }
  return obj;
}

std::optional<std::chrono::nanoseconds> stall_timeout_duration(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  // Exact floats are read directly; other numbers go through f64_arg, and null or None gives no
  // duration.
  return qf::wait_bound_from_seconds(PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : f64_arg(obj, name));
}

// ---- small helpers -------------------------------------------------------------------------

PyObject* str_of(std::string_view s) {
  // release passes the new reference to the caller.
  return ref::check(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))).release();
}
PyObject* int_of(std::int64_t v) { return ref::check(PyLong_FromLongLong(v)).release(); }
PyObject* uint_of(std::uint64_t v) { return ref::check(PyLong_FromUnsignedLongLong(v)).release(); }

}  // namespace qf::py
