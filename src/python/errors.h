// Errors and waits at the boundary: the one mapping from core errors to Python exceptions, the
// entry guard every entry point runs in, and the waits that detach from the interpreter (one of
// them interruptible by the pending signal handlers).
#pragma once

#include <chrono>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/wait.h"
#include "python/refs.h"

namespace qf::py {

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

}  // namespace qf::py
