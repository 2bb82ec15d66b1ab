// _NativeStringWriter: sink selection, the plain methods, metrics, and detaching around waits.
#include "python/writer.h"

#include <optional>
#include <string_view>

#include "core/writer/sinks.h"
#include "python/lifecycle.h"

namespace qf::py {
namespace {

using qf::enqueue_outcome;
using qf::line_writer;

// Reaches the core writer of a Python instance through the shared pointer its value holds. Every
// plain method below goes through here, and writer_new makes an object only after the writer has
// started.
line_writer& writer_of(PyObject* self) noexcept { return *value_of<string_writer>(self).writer; }

// ---- construction -----------------------------------------------------------------------------

// Which sink a writer gets: a file (plus stdout), stdout alone, or by target.
struct sink_choice {
  // Filled only when file_path is given. Its presence alone picks the file kind in writer_new, and
  // build_sink dereferences it only for that kind.
  std::optional<std::string_view> file_path;
  // Handed unchanged to rotating_file_sink::open together with backup_count. Both stay 0 when
  // their arguments are omitted.
  std::uint64_t max_bytes = 0;
  std::uint64_t backup_count = 0;
  // With a file path, this adds a stdout_sink beside the file. Without one, it alone picks
  // stdout_only, whatever the target says.
  bool also_stdout = false;
  // Defaults to memory. stdout_only and stdout_target build the same sink and differ only in how
  // writer_new reached them.
  enum class kind { file, stdout_only, memory, stdout_target, null } what = kind::memory;
  // Read only for the memory kind: when set, a failing_memory_sink gets this count in place of the
  // plain memory sink.
  std::optional<std::uint64_t> fail_after;
};

// Runs detached: it may create directories, open files and wait for another process's file lock,
// a wait `poll` may end.
qf::result<std::unique_ptr<qf::sink>> build_sink(const sink_choice& c, const std::shared_ptr<qf::message_store>& store,
                                                 qf::wait_poll* poll) {
  using kind = sink_choice::kind;
  // The memory kind breaks out of the switch so that fail_after alone chooses between the two
  // memory sinks after it.
  switch (c.what) {
    case kind::file: {
      // Opening may wait for another process's lock, which poll can end. Any failure is returned
      // as is, so unwrap in writer_new raises it.
      auto file = qf::rotating_file_sink::open(*c.file_path, c.max_bytes, c.backup_count, poll);
      if (!file) return std::unexpected(file.error());
      if (!c.also_stdout) return std::unique_ptr<qf::sink>(std::move(*file));
      // The file is the first child and stdout the second, so the multi_sink gets them in that
      // order.
      std::vector<std::unique_ptr<qf::sink>> children;
      children.push_back(std::move(*file));
      children.push_back(std::make_unique<qf::stdout_sink>());
      return std::unique_ptr<qf::sink>(std::make_unique<qf::multi_sink>(std::move(children)));
    }
    case kind::stdout_only:
    case kind::stdout_target: return std::unique_ptr<qf::sink>(std::make_unique<qf::stdout_sink>());
    case kind::null: return std::unique_ptr<qf::sink>(std::make_unique<qf::null_sink>());
    case kind::memory: break;
  }
  if (c.fail_after) return std::unique_ptr<qf::sink>(std::make_unique<qf::failing_memory_sink>(store, *c.fail_after));
  return std::unique_ptr<qf::sink>(std::make_unique<qf::memory_sink>(store));
}

// Eight parameters, in the order writer_new reads a[0] through a[7]. Only maxsize has no default,
// and the same signature feeds the type's docstring.
constinit const signature<8> writer_new_sig{"_NativeStringWriter.__new__()",
                                            {{{"maxsize"},
                                              {"paused", "False"},
                                              {"fail_after", "None"},
                                              {"target", "\"memory\""},
                                              {"file_path", "None"},
                                              {"file_max_bytes", "0"},
                                              {"file_backup_count", "0"},
                                              {"also_stdout", "False"}}}};

// The sink is chosen by precedence: a file path first, then also_stdout, then target. For example,
// target "null" with also_stdout true gives a stdout-only writer, and the target is never
// examined.
PyObject* writer_new(PyTypeObject* type, const signature<8>::args& a) {
  const std::uint64_t maxsize = u64_arg(a[0], "maxsize");
  // An omitted paused reads as false.
  const bool paused = a[1] != nullptr && flag_arg(a[1], "paused");
  sink_choice c;
  // Both None and an omitted argument leave fail_after empty, so the plain memory sink is used.
  if (a[2] != nullptr && a[2] != Py_None) c.fail_after = u64_arg(a[2], "fail_after");
  const std::string_view target = a[3] != nullptr ? text_arg(a[3], "target") : std::string_view("memory");
  c.file_path = opt_text_arg(a[4], "file_path");
  if (a[5] != nullptr) c.max_bytes = u64_arg(a[5], "file_max_bytes");
  if (a[6] != nullptr) c.backup_count = u64_arg(a[6], "file_backup_count");
  c.also_stdout = a[7] != nullptr && flag_arg(a[7], "also_stdout");

  using kind = sink_choice::kind;
  // Stays false for every kind but memory, so paused has no effect elsewhere.
  bool start_paused = false;
  if (c.file_path) {
    c.what = kind::file;
  } else if (c.also_stdout) {
    c.what = kind::stdout_only;
  } else if (target == "memory") {
    c.what = kind::memory;
    start_paused = paused;  // only a memory writer can be paused
  } else if (target == "stdout") {
    c.what = kind::stdout_target;
  } else if (target == "null") {
    c.what = kind::null;
  } else {
    // Reached only when neither file_path nor also_stdout is given. Target names are checked only
    // on this path.
    raise(qf::error{qf::errc::invalid_value, "unknown writer target: " + std::string(target)});
  }

  // The same store goes to the writer and, for the memory kinds, to the sink, so messages() can
  // read what a memory sink kept.
  auto store = std::make_shared<qf::message_store>();
  std::shared_ptr<line_writer> w =
      unwrap(run_interruptible([&](qf::wait_poll* poll) -> qf::result<std::unique_ptr<line_writer>> {
        auto built = build_sink(c, store, poll);
        if (!built) return std::unexpected(std::move(built.error()));
        return line_writer::start(maxsize, start_paused, std::move(*built), store);
      }));
  try {
    // Both note_writer and make_object may throw. The catch below then ends the fresh writer
    // before the exception goes on.
    note_writer(w);
    return make_object<string_writer>(type, std::move(w));
  } catch (...) {
    // The object could not be made: close the fresh writer (joining its worker) before failing.
    if (w) {
      // Dropping the writer may join its worker, which can be waiting on its sink, so the reset
      // happens detached from the interpreter.
      detached_scope detached;
      w.reset();
    }
    // The original exception reaches the caller once the writer has been handled.
    throw;
  }
}

// ---- methods ----------------------------------------------------------------------------------

constinit const signature<1> try_enqueue_sig{"_NativeStringWriter.try_enqueue()", {{{"message"}}}};
// Returns True only when the line was accepted. A full queue and a closed writer both give False.
PyObject* try_enqueue(PyObject* self, const signature<1>::args& a) {
  std::string line = lossy_text_arg(a[0], "message");
  return boolean(writer_of(self).try_enqueue(std::move(line)) == enqueue_outcome::accepted);
}

constinit const signature<1> enqueue_blocking_sig{"_NativeStringWriter.enqueue_blocking()", {{{"message"}}}};
PyObject* enqueue_blocking(PyObject* self, const signature<1>::args& a) {
  std::string line = lossy_text_arg(a[0], "message");
  // The wait for room happens only here and in the blocking form of enqueue_outcome. The result is
  // True only on acceptance, as with try_enqueue.
  return boolean(writer_of(self).hand_over<interruptible_wait>(line, when_full::wait, buffer_back::empty) ==
                 enqueue_outcome::accepted);
}

constinit const signature<2> enqueue_outcome_sig{"_NativeStringWriter.enqueue_outcome()",
                                                 {{{"message"}, {"blocking"}}}};
// Gives the outcome as its text name. The blocking flag chooses between waiting for room and
// dropping the line when the queue is full.
PyObject* enqueue_outcome_method(PyObject* self, const signature<2>::args& a) {
  std::string line = lossy_text_arg(a[0], "message");
  const bool blocking = flag_arg(a[1], "blocking");
  return str_of(qf::outcome_text(writer_of(self).hand_over<interruptible_wait>(
      line, blocking ? when_full::wait : when_full::drop, buffer_back::empty)));
}

constinit const signature<1> flush_sig{"_NativeStringWriter.flush()", {{{"stall_timeout", "None"}}}};
PyObject* flush(PyObject* self, const signature<1>::args& a) {
  // None means no bound: the wait then lasts until the writer has drained.
  const qf::stall_bound stall = stall_timeout_duration(a[0]);
  // The whole wait runs through run_interruptible. The count returned is the number of records
  // left undrained, which is 0 when everything was written.
  return uint_of(run_interruptible([&](qf::wait_poll* poll) { return writer_of(self).flush(stall, poll); }));
}

constinit const signature<1> close_sig{"_NativeStringWriter.close()", {{{"stall_timeout", "None"}}}};
PyObject* close(PyObject* self, const signature<1>::args& a) {
  const qf::stall_bound stall = stall_timeout_duration(a[0]);
  // Same shape as flush. Closing an already closed writer returns 0.
  return uint_of(run_interruptible([&](qf::wait_poll* poll) { return writer_of(self).close(stall, poll); }));
}

PyObject* resume(PyObject* self) {
  writer_of(self).resume();
  return none();
}

PyObject* abandon(PyObject* self) {
  // Only marks the writer. The destructor then releases an abandoned writer without draining it or
  // waiting on any thread.
  writer_of(self).mark_abandoned();
  return none();
}

PyObject* messages(PyObject* self) {
  const std::vector<std::string> lines = writer_of(self).messages();
  // ref::check turns a failed PyList_New into a raised error. The list is released to the caller
  // only after every slot has been filled.
  ref list = ref::check(PyList_New(Py_ssize_t(lines.size())));
  // PyList_SET_ITEM takes over the reference that str_of returns, so no decref follows.
  for (std::size_t i = 0; i < lines.size(); ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), str_of(lines[i]));
  return list.release();
}

PyObject* metrics(PyObject* self) {
  const qf::writer_metrics m = writer_of(self).metrics();
  // The last three entries carry a third value, true, setting the flags apart from the eight
  // counters.
  return counters_dict({{"enqueued", m.enqueued},
                        {"dropped", m.dropped},
                        {"dequeued", m.dequeued},
                        {"written", m.written},
                        {"sink_errors", m.sink_errors},
                        {"depth", m.depth},
                        {"maxsize", m.maxsize},
                        {"in_flight", m.in_flight},
                        {"closed", m.closed, true},
                        {"worker_done", m.worker_done, true},
                        {"paused", m.paused, true}});
}

PyObject* maxsize(PyObject* self) { return uint_of(writer_of(self).maxsize()); }

// The four fused entry points are built in writer_log.cc and inserted between the plain enqueue
// methods and flush. The all-null row ends the table.
PyMethodDef writer_methods[] = {
    method_row<try_enqueue_sig, try_enqueue>(),
    method_row<enqueue_blocking_sig, enqueue_blocking>(),
    method_row<enqueue_outcome_sig, enqueue_outcome_method>(
        "Return the enqueue outcome without racing a later close or reconfigure."),
    render_enqueue_json_method(),
    render_enqueue_json_outcome_method(),
    log_method(),
    log_capture_method(),
    method_row<flush_sig, flush>(
        "Block until every record enqueued before the call has been written and the sink flushed.\n\n"
        "`stall_timeout` (seconds) bounds the wait for a sink that stops making progress: an\n"
        "unbuffered standard-output write to a full pipe whose reader has stopped, for example, never\n"
        "returns. When no record completes for that long, the writer is abandoned: its stuck thread is\n"
        "leaked, never killed, later records are refused as closed, and the number of undrained\n"
        "records is returned, as the callable dispatcher's abandonment path does. A sink that keeps\n"
        "completing records is waited for however long it takes. None waits without limit.\n"
        "Returns 0 when everything was written."),
    method_row<close_sig, close>(
        "Drain and stop the writer: refuse new records, write the queued ones (even when paused),\n"
        "flush the sink and join the worker thread.\n\n"
        "`stall_timeout` and the return value are as for `flush`. Idempotent: a closed writer returns 0."),
    noargs_row<resume>("_NativeStringWriter.resume()"),
    noargs_row<abandon>("_NativeStringWriter.abandon()",
                        "Neutralize after a fork; the caller replaces this with a fresh writer."),
    noargs_row<messages>("_NativeStringWriter.messages()"),
    noargs_row<metrics>("_NativeStringWriter.metrics()"),
    {nullptr, nullptr, 0, nullptr},
};

// The setter slot is null, so maxsize can be read but not assigned.
PyGetSetDef writer_getset[] = {
    {"maxsize", getter<maxsize>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The new slot runs writer_new through the shared constructor wrapper. Dealloc destroys the held
// string_writer, which runs its destructor.
PyType_Slot writer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<writer_new_sig, writer_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<string_writer>)},
    {Py_tp_getset, writer_getset},
    {Py_tp_methods, writer_methods},
    {Py_tp_doc, const_cast<char*>(docstring(writer_new_sig))},
    {0, nullptr},
};

// Only Py_TPFLAGS_DEFAULT is set, and the basic size is that of the object wrapping string_writer.
PyType_Spec writer_spec{
    "builtins._NativeStringWriter", sizeof(object<string_writer>), 0, Py_TPFLAGS_DEFAULT, writer_slots,
};

}  // namespace

// A null writer, left for example by a moved-from value, needs nothing.
string_writer::~string_writer() {
  if (!writer) return;
  // A fork-abandoned writer is released at once, attached, because its threads and locks must not
  // be touched.
  if (writer->abandoned()) {
    writer.reset();  // touches no lock and no thread
    return;
  }
  // Draining may take a while (and a stuck sink up to the drop bound); a thread of this process
  // may be the one that must read our pipe, so never wait attached.
  detached_scope detached;
  // Releasing an unclosed writer drains and closes it, which is why the detached scope above must
  // be in place first.
  writer.reset();
}

class_def string_writer_class{&writer_spec};

}  // namespace qf::py
