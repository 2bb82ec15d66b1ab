// `_NativeStringWriter`: the Python class owning one line writer and its sink, fed plain strings
// by its methods or whole records by the fused entry points (writer_log.cc).
//
// Every method may run on any thread at once; the core writer keeps its own locks. A method waits
// for another thread only detached from the interpreter: a blocking enqueue while it waits for
// room, flush and close for their whole duration, and deallocation while an unclosed writer drains.
#pragma once

#include <memory>
#include <string>

#include "core/writer/line_writer.h"
#include "python/classes.h"

namespace qf::py {

// The value an instance holds.
struct string_writer {
  std::shared_ptr<qf::line_writer> writer;  // shared only with the exit handler while it flushes
  ~string_writer();                         // closes an unclosed writer, detached; leaks a fork-abandoned one untouched
};

extern class_def string_writer_class;  // _NativeStringWriter

// The fused entry points' method table rows, defined in writer_log.cc beside their binder tables.
PyMethodDef render_enqueue_json_method();
PyMethodDef render_enqueue_json_outcome_method();
PyMethodDef log_method();
PyMethodDef log_capture_method();

}  // namespace qf::py
