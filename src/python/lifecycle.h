// The process's end: what the interpreter's exit finishes before threads can no longer attach.
//
// Every writer, dispatcher and dispatch generation is noted here (weakly) when it is made. At exit
// (an `atexit` handler, registered when the module is executed, so it runs after the handlers the
// program registered later and after `threading._shutdown` has joined the non-daemon threads) every
// dispatcher is stopped and every generation retired, each drain bounded by `exit_stall` without
// progress, so a sink stuck for good is abandoned and cannot hold the exit; then every open writer
// is flushed under the same bound, so lines accepted from a writer that is never deallocated (held
// by a daemon thread, a cycle, a stored traceback) still reach its sink. Ctrl-C ends the exit's
// waits like any other. Exit handlers run last-registered first, so those registered before the
// import (`logging.shutdown`, with `import logging` first) run after that one: a last flush of
// every writer, registered with PyUnstable_AtExit, runs after all of them, under one stall bound
// for all writers. Only the main interpreter imports the module, so only it runs either.
//
// Threads: noting takes a short lock of its own. A forked child starts a fresh set: the parent's
// objects are abandoned there, and the inherited set's lock may be held by a thread the fork left
// behind, so that set is leaked untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/writer/line_writer.h"
#include "python/binding.h"

namespace qf::py {

// The longest stretch without progress the exit waits for one writer's or generation's sink.
inline constexpr std::chrono::seconds exit_stall{3};

void note_writer(const std::shared_ptr<qf::line_writer>& w);

// The first step's other participants, by kind, in the order the exit finishes them.
enum class exit_order : std::uint8_t {
  dispatchers,  // stopped first: their sinks may still log to the writers
  generations,  // then the generations whose dispatcher is gone, drained
};
// Notes `object` (weakly) for the exit handler, which calls `finish(object)` while it lives. A
// finish waits only through run_interruptible, and does nothing once an interrupt is kept.
void note_for_exit(exit_order order, std::weak_ptr<void> object, void (*finish)(void* object));

// Registers the exit handler with `atexit` and the last flush (once per interpreter, however often
// the module is executed); throws error_already_set.
void register_exit_handler();

}  // namespace qf::py
