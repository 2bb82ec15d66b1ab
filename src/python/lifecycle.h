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
#include <memory>

#include "core/writer/line_writer.h"
#include "python/dispatch.h"

namespace qf::py {

// The longest stretch without progress the exit waits for one writer's or generation's sink.
inline constexpr std::chrono::seconds exit_stall{3};

void note_writer(const std::shared_ptr<qf::line_writer>& w);
void note_dispatcher(const std::shared_ptr<dispatcher_state>& st);
void note_generation(const std::shared_ptr<dispatch_generation>& g);

// Registers the exit handler with `atexit` and the last flush (once per interpreter, however often
// the module is executed); throws error_already_set.
void register_exit_handler();

}  // namespace qf::py
