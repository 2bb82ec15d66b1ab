// CallableDispatcher: the registry of callable sinks, its queue generations, finalizers, drains,
// fork handling, and the per-record accounting of enqueue.
#include "python/dispatch.h"

#include <unistd.h>

#include <format>
#include <optional>
#include <unordered_map>

#include "core/dispatch/callback.h"

namespace qf::py {

using qf::dispatch::stall_bound;
using qf::dispatch::submit_outcome;

namespace {

enum class halt_state : std::uint8_t {
  running,         // dispatch may start
  halted,          // stopped until `configure` or `sync` with callbacks
  abandon_halted,  // a stalled active generation was abandoned: only `configure` resumes
};

// Level cache bound: the common levels fit; odd numeric levels are computed on every call.
constexpr std::size_t level_cache_limit = 64;

// Published after every change to the registrations; read only by fork_child, which may run in a
// child where the registry lock is held forever by a thread that no longer exists.
struct registry_snapshot {
  std::vector<callable_sink> configured;
  std::vector<callable_sink> runtime;  // token order
  std::vector<ref> finalizers;
  std::int64_t next_token;
  std::uint64_t maxsize;
};

}  // namespace

struct dispatcher_state : std::enable_shared_from_this<dispatcher_state> {
  const std::shared_ptr<qf::dispatch::generation_order> order = std::make_shared<qf::dispatch::generation_order>();
  const pid_t pid = ::getpid();

  PyMutex mu{};  // the registry lock; guards everything up to the atomics
  std::vector<callable_sink> configured;
  std::map<std::int64_t, callable_sink> runtime;
  generation_list generations;  // spawned and not yet pruned, oldest first
  std::vector<std::pair<std::int64_t, captured_sinks>> level_cache;
  std::unordered_map<std::int64_t, std::uint64_t> reservations;  // runtime token -> undelivered records
  std::map<std::int64_t, ref> deferred;                           // runtime token -> finalizer
  std::int64_t next_token = 1;
  std::uint64_t maxsize = 1024;
  ref active_channel;
  std::shared_ptr<dispatch_generation> active;  // the generation of active_channel
  halt_state halt = halt_state::running;

  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::shared_ptr<const registry_snapshot>> snapshot;
  std::atomic<bool> can_deliver{false};  // active channel set; read without the lock by idle()
};

namespace {

// The value of a CallableDispatcher object.
struct dispatcher_value {
  std::shared_ptr<dispatcher_state> state;
};

dispatcher_state& state_of(PyObject* self) noexcept { return *value_of<dispatcher_value>(self).state; }

class registry_lock {
 public:
  explicit registry_lock(dispatcher_state& st) noexcept : mu_(&st.mu) { PyMutex_Lock(mu_); }
  ~registry_lock() { unlock(); }
  registry_lock(const registry_lock&) = delete;
  registry_lock& operator=(const registry_lock&) = delete;
  void unlock() noexcept {
    if (mu_ != nullptr) PyMutex_Unlock(std::exchange(mu_, nullptr));
  }
  bool held() const noexcept { return mu_ != nullptr; }

 private:
  PyMutex* mu_;
};

// References that may be the last ones, taken out under the registry lock and dropped after it:
// dropping one can run arbitrary Python code (a __del__ that logs, for instance). Declare before
// the lock so it is destroyed after the unlock.
struct leftovers {
  std::vector<std::pair<std::int64_t, captured_sinks>> cache;
  std::vector<callable_sink> sinks;
  std::optional<callable_sink> sink;
  ref channel;
  ref finalizer;
  std::shared_ptr<const registry_snapshot> snapshot;
  generation_list generations;
};

bool has_sinks(const dispatcher_state& st) noexcept { return !st.configured.empty() || !st.runtime.empty(); }

void invalidate_cache(dispatcher_state& st, leftovers& out) { out.cache.swap(st.level_cache); }

void publish_snapshot(dispatcher_state& st, const registry_lock& lk, leftovers& out) {
  if (!lk.held()) raise_fault("registry guard is held");
  auto snap = std::make_shared<registry_snapshot>();
  snap->configured = st.configured;
  snap->runtime.reserve(st.runtime.size());
  for (const auto& [token, s] : st.runtime) snap->runtime.push_back(s);
  for (const auto& [token, f] : st.deferred) snap->finalizers.push_back(f);
  snap->next_token = st.next_token;
  snap->maxsize = st.maxsize;
  out.snapshot = st.snapshot.exchange(std::move(snap));
}

// Takes the active channel out and retires its generation; never waits.
void retire_active(dispatcher_state& st, leftovers& out) {
  if (!st.active) return;
  st.can_deliver.store(false, std::memory_order_release);
  st.active->retire();
  st.active.reset();
  out.channel = std::move(st.active_channel);
}

// Starts a generation and makes `spare` (a fresh DispatchChannel) its active channel. With the
// registry lock held; an error is raised by the caller once the lock is released.
std::optional<qf::error> spawn(dispatcher_state& st, ref& spare) {
  PyInterpreterView* view = PyInterpreterView_FromCurrent();
  if (view == nullptr) {
    PyErr_Clear();
    return qf::error{qf::errc::no_memory, {}};
  }
  auto gen = dispatch_generation::spawn(st.order, st.maxsize, st.weak_from_this(), view);
  if (!gen) return gen.error();
  value_of<channel>(spare.get()).gen = *gen;
  st.active = *gen;
  st.active_channel = std::move(spare);
  st.generations.push_back(std::move(*gen));
  st.can_deliver.store(true, std::memory_order_release);
  return std::nullopt;
}

void raise_if(const std::optional<qf::error>& e) {
  if (e) raise(*e);
}

std::vector<callable_sink> configured_from(std::vector<ref>& callbacks) {
  std::vector<callable_sink> out;
  out.reserve(callbacks.size());
  std::int64_t token = 0;
  for (ref& cb : callbacks) out.push_back({std::move(cb), --token, 0, {}});
  return out;
}

void run_deferred_finalizer(PyObject* f) noexcept {
  PyObject* r = PyObject_CallNoArgs(f);
  if (r != nullptr) {
    Py_DECREF(r);
    return;
  }
  // Nobody is left to raise it to; it must not vanish unreported either.
  PyErr_FormatUnraisable("Exception ignored in deferred callable sink finalizer %R", f);
}

// Waits for every generation of `list` (detached), discards what abandoned ones still queue, then
// halts on an abandoned active generation and prunes the finished ones. Inside a sink callback it
// does not wait.
std::uint64_t drain_generations(dispatcher_state& st, const generation_list& list, stall_bound stall) {
  std::uint64_t abandoned = 0;
  if (!qf::dispatch::in_callback()) {
    {
      detached_scope detached;
      for (const auto& g : list) abandoned += g->wait_delivered(stall);
    }
    for (const auto& g : list) {
      if (!g->abandoned()) continue;
      for (delivery_record& r : g->take_abandoned_queue()) release_reservations(st, r.sinks);
    }
  }
  leftovers out;
  registry_lock lk(st);
  if (st.active && st.active->abandoned()) {
    retire_active(st, out);
    st.halt = halt_state::abandon_halted;
  }
  generation_list kept;
  for (auto& g : st.generations) {
    if (g->is_alive() && !g->abandoned())
      kept.push_back(std::move(g));
    else
      out.generations.push_back(std::move(g));
  }
  st.generations.swap(kept);
  return abandoned;
}

generation_list generations_of(dispatcher_state& st, const registry_lock&) { return st.generations; }

// The sinks a record of `level` goes to: configured sinks in order, then runtime sinks by token.
captured_sinks capture_sinks(dispatcher_state& st, std::int64_t level) {
  for (const auto& [l, sinks] : st.level_cache)
    if (l == level) return sinks;
  auto list = std::make_shared<std::vector<callable_sink>>();
  for (const auto& s : st.configured)
    if (s.min_level <= level) list->push_back(s);
  for (const auto& [token, s] : st.runtime)
    if (s.min_level <= level) list->push_back(s);
  captured_sinks sinks = std::move(list);
  if (st.level_cache.size() < level_cache_limit) st.level_cache.emplace_back(level, sinks);
  return sinks;
}

bool warns_at(std::uint64_t n) noexcept { return n == 1 || n % 1000 == 0; }

}  // namespace

// ---- accounting shared with the delivery hooks -------------------------------------------------

void issue_warning(std::string message, int stack_level) noexcept {
  try {
    std::string text;
    text.reserve(message.size());
    for (char c : message) {
      if (c == '\0')
        text += "\\0";
      else
        text += c;
    }
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), stack_level) < 0) PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    // Out of memory while escaping: the warning is lost, never raised.
  }
}

void count_sink_error(dispatcher_state& st, PyObject* exc) noexcept {
  const std::uint64_t n = st.errors.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!warns_at(n)) return;
  try {
    std::string name = "BaseException";
    if (ref n_obj = ref::steal(PyType_GetName(Py_TYPE(exc)))) {
      name = text_of(n_obj.get());
    } else {
      PyErr_Clear();
    }
    issue_warning(std::format("quillframe callable sink raised {} time(s), latest {}", n, name), 1);
  } catch (...) {
      // Out of memory while formatting: the count stands, the warning is lost.
  }
}

void release_reservations(dispatcher_state& st, const captured_sinks& sinks) noexcept {
  if (!sinks) return;
  bool any_runtime = false;
  for (const auto& s : *sinks) any_runtime |= s.token > 0;
  if (!any_runtime) return;  // configured sinks are never reserved: no lock on the common path
  std::vector<ref> due;
  leftovers out;
  {
    registry_lock lk(st);
    for (const auto& s : *sinks) {
      if (s.token <= 0) continue;
      auto it = st.reservations.find(s.token);
      if (it != st.reservations.end() && it->second > 1) {
        --it->second;
        continue;
      }
      if (it != st.reservations.end()) st.reservations.erase(it);
      if (auto f = st.deferred.find(s.token); f != st.deferred.end()) {
        try {
          due.push_back(std::move(f->second));
        } catch (...) {
          continue;  // out of memory: the finalizer stays deferred rather than lost
        }
        st.deferred.erase(f);
      }
    }
    if (!due.empty()) {
      try {
        publish_snapshot(st, lk, out);
      } catch (...) {
        PyErr_Clear();  // the next change republishes; a fork meanwhile would run a finalizer twice
      }
    }
  }
  for (const ref& f : due) run_deferred_finalizer(f.get());
}

namespace {

// ---- construction and deallocation ----------------------------------------------------------

const signature<0> dispatcher_new_sig{"CallableDispatcher.__new__()", {}};

PyObject* new_dispatcher(PyTypeObject* type, std::shared_ptr<dispatcher_state> st) {
  return make_object<dispatcher_value>(type, std::move(st));
}

PyObject* dispatcher_new(PyTypeObject* type, const signature<0>::args&) {
  auto st = std::make_shared<dispatcher_state>();
  leftovers out;
  {
    registry_lock lk(*st);
    publish_snapshot(*st, lk, out);
  }
  return new_dispatcher(type, std::move(st));
}

int dispatcher_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return PyObject_VisitManagedDict(self, visit, arg);  // the only references the collector sees
}

int dispatcher_clear(PyObject* self) {
  PyObject_ClearManagedDict(self);
  return 0;
}

// Live generations are retired, so their workers deliver what they accepted and end instead of
// waiting for records forever. Only retired: this may run on one of those very workers (the last
// reference dropped inside a sink), where waiting or joining would wait for itself.
void retire_all(std::shared_ptr<dispatcher_state>& st) {
  if (!st) return;
  if (::getpid() != st->pid) {
    // A forked child: the registry lock may be held by a thread that did not survive the fork.
    static_cast<void>(new std::shared_ptr<dispatcher_state>(std::move(st)));
    return;
  }
  leftovers out;
  registry_lock lk(*st);
  retire_active(*st, out);
  for (const auto& g : st->generations) g->retire();
}

void dispatcher_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* tp = Py_TYPE(self);
  {
    entry_scope scope;
    PyObject_ClearManagedDict(self);
    auto& value = value_of<dispatcher_value>(self);
    retire_all(value.state);
    value.~dispatcher_value();
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

// ---- registration -----------------------------------------------------------------------------

const signature<4> add_sig{"CallableDispatcher.add()",
                           {{{"callback"}, {"min_level", false}, {"enabled", true, true}, {"level_callback", false, true}}}};
PyObject* add(PyObject* self, const signature<4>::args& a) {
  PyObject* callback = a[0];
  const std::int64_t min_level = a[1] != nullptr ? i64_arg(a[1], "min_level") : 0;
  const bool enabled = flag_arg(a[2], "enabled");
  PyObject* level_callback = a[3] != Py_None ? a[3] : nullptr;
  dispatcher_state& st = state_of(self);
  ref spare = new_channel_object();
  std::optional<qf::error> failed;
  std::int64_t token;
  leftovers out;
  {
    registry_lock lk(st);
    token = st.next_token++;
    st.runtime.emplace(token, callable_sink{ref::borrow(callback), token, min_level, ref::borrow(level_callback)});
    invalidate_cache(st, out);
    if (enabled && !st.active && st.halt == halt_state::running) failed = spawn(st, spare);
    publish_snapshot(st, lk, out);
  }
  raise_if(failed);
  return int_of(token);
}

const signature<3> remove_sig{"CallableDispatcher.remove()",
                              {{{"token"}, {"finalizer", false, true}, {"stall_timeout", false, true}}}};
PyObject* remove(PyObject* self, const signature<3>::args& a) {
  const std::int64_t token = i64_arg(a[0], "token");
  PyObject* finalizer = a[1] != Py_None ? a[1] : nullptr;
  const stall_bound stall = stall_timeout_duration(a[2]);
  dispatcher_state& st = state_of(self);
  bool registered = false;
  generation_list list;
  {
    leftovers out;
    registry_lock lk(st);
    if (auto it = st.runtime.find(token); it != st.runtime.end()) {
      out.sink = std::move(it->second);
      st.runtime.erase(it);
      registered = true;
    }
    invalidate_cache(st, out);
    if (!has_sinks(st)) retire_active(st, out);
    publish_snapshot(st, lk, out);
    list = generations_of(st, lk);
  }
  const std::uint64_t abandoned = drain_generations(st, list, stall);
  if (finalizer != nullptr) {
    bool deferred = false;
    {
      leftovers out;
      registry_lock lk(st);
      if (auto it = st.reservations.find(token); it != st.reservations.end() && it->second != 0) {
        // Deliveries still hold the sink: the finalizer runs when the last one releases it.
        ref& slot = st.deferred[token];
        out.finalizer = std::exchange(slot, ref::borrow(finalizer));
        publish_snapshot(st, lk, out);
        deferred = true;
      }
    }
    if (!deferred) {
      ref r = ref::check(PyObject_CallNoArgs(finalizer));
    }
  }
  ref flag = ref::check(PyBool_FromLong(registered));
  ref count = ref::check(PyLong_FromUnsignedLongLong(abandoned));
  return ref::check(PyTuple_Pack(2, flag.get(), count.get())).release();
}

const signature<3> configure_sig{"CallableDispatcher.configure()",
                                 {{{"callbacks"}, {"maxsize", true, true}, {"stall_timeout", false, true}}}};
PyObject* configure(PyObject* self, const signature<3>::args& a) {
  std::vector<ref> callbacks = obj_seq_arg(a[0], "callbacks");
  const std::uint64_t maxsize = u64_arg(a[1], "maxsize");
  const stall_bound stall = stall_timeout_duration(a[2]);
  dispatcher_state& st = state_of(self);
  ref spare = new_channel_object();
  std::optional<qf::error> failed;
  generation_list predecessors;
  {
    leftovers out;
    registry_lock lk(st);
    retire_active(st, out);
    predecessors = generations_of(st, lk);
    out.sinks = std::exchange(st.configured, configured_from(callbacks));
    invalidate_cache(st, out);
    st.maxsize = maxsize;
    st.halt = halt_state::running;
    st.dropped.store(0, std::memory_order_relaxed);
    st.errors.store(0, std::memory_order_relaxed);
    if (has_sinks(st)) failed = spawn(st, spare);
    publish_snapshot(st, lk, out);
  }
  raise_if(failed);
  return uint_of(drain_generations(st, predecessors, stall));
}

const signature<2> sync_sig{"CallableDispatcher.sync()", {{{"callbacks"}, {"maxsize", true, true}}}};
PyObject* sync(PyObject* self, const signature<2>::args& a) {
  std::optional<std::vector<ref>> callbacks;
  if (a[0] != Py_None) callbacks = obj_seq_arg(a[0], "callbacks");
  const std::uint64_t maxsize = u64_arg(a[1], "maxsize");
  dispatcher_state& st = state_of(self);
  ref spare = new_channel_object();
  std::optional<qf::error> failed;
  leftovers out;
  registry_lock lk(st);
  if (!callbacks) {
    if (!st.active && st.configured.empty() && st.halt != halt_state::running) return none();
    retire_active(st, out);
    out.sinks = std::move(st.configured);
    st.configured.clear();
    invalidate_cache(st, out);
    if (st.halt != halt_state::abandon_halted) st.halt = halt_state::halted;
    publish_snapshot(st, lk, out);
    return none();
  }
  bool matches = maxsize == st.maxsize && callbacks->size() == st.configured.size();
  for (std::size_t i = 0; matches && i < callbacks->size(); ++i)
    matches = (*callbacks)[i].get() == st.configured[i].callback.get();
  if (!matches) {
    retire_active(st, out);  // not drained: sync never waits
    out.sinks = std::exchange(st.configured, configured_from(*callbacks));
    invalidate_cache(st, out);
    st.maxsize = maxsize;
    publish_snapshot(st, lk, out);
  }
  if (st.halt == halt_state::halted) st.halt = halt_state::running;
  if (!st.active && st.halt == halt_state::running && has_sinks(st)) failed = spawn(st, spare);
  lk.unlock();
  raise_if(failed);
  return none();
}

const signature<1> disable_sig{"CallableDispatcher.disable()", {{{"stall_timeout", false, true}}}};
PyObject* disable(PyObject* self, const signature<1>::args& a) {
  const stall_bound stall = stall_timeout_duration(a[0]);
  dispatcher_state& st = state_of(self);
  generation_list list;
  {
    leftovers out;
    registry_lock lk(st);
    retire_active(st, out);
    out.sinks = std::move(st.configured);
    st.configured.clear();
    invalidate_cache(st, out);
    if (st.halt != halt_state::abandon_halted) st.halt = halt_state::halted;
    publish_snapshot(st, lk, out);
    list = generations_of(st, lk);
  }
  return uint_of(drain_generations(st, list, stall));
}

const signature<2> stop_sig{"CallableDispatcher.stop()", {{{"drain", true, true}, {"stall_timeout", false, true}}}};
PyObject* stop(PyObject* self, const signature<2>::args& a) {
  static_cast<void>(flag_arg(a[0], "drain"));  // both values wait behind every accepted record
  const stall_bound stall = stall_timeout_duration(a[1]);
  dispatcher_state& st = state_of(self);
  generation_list list;
  {
    leftovers out;
    registry_lock lk(st);
    retire_active(st, out);
    if (st.halt != halt_state::abandon_halted) st.halt = halt_state::halted;
    list = generations_of(st, lk);
  }
  return uint_of(drain_generations(st, list, stall));
}

const signature<1> flush_sig{"CallableDispatcher.flush()", {{{"stall_timeout", false}}}};
PyObject* flush(PyObject* self, const signature<1>::args& a) {
  const stall_bound stall = stall_timeout_duration(a[0]);
  dispatcher_state& st = state_of(self);
  generation_list list;
  {
    registry_lock lk(st);
    list = generations_of(st, lk);
  }
  return uint_of(drain_generations(st, list, stall));
}

PyObject* idle(PyObject* self) { return boolean(!state_of(self).can_deliver.load(std::memory_order_acquire)); }

PyObject* active_channel(PyObject* self) {
  dispatcher_state& st = state_of(self);
  registry_lock lk(st);
  return st.active_channel ? new_ref(st.active_channel.get()) : none();
}

const signature<1> fork_child_sig{"CallableDispatcher.fork_child()", {{{"enabled", true, true}}}};
PyObject* fork_child(PyObject* self, const signature<1>::args& a) {
  const bool enabled = flag_arg(a[0], "enabled");
  qf::dispatch::callback_depth() = 0;  // the marker of a vanished worker must not stick
  const dispatcher_state& inherited = state_of(self);
  // Only the snapshot and the atomics: any lock of the inherited state may never be released.
  const std::shared_ptr<const registry_snapshot> snap = inherited.snapshot.load();
  auto st = std::make_shared<dispatcher_state>();
  st->configured = snap->configured;
  for (const auto& s : snap->runtime) st->runtime.emplace(s.token, s);
  st->next_token = snap->next_token;
  st->maxsize = snap->maxsize;
  st->dropped.store(inherited.dropped.load(std::memory_order_relaxed), std::memory_order_relaxed);
  st->errors.store(inherited.errors.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ref spare = new_channel_object();
  std::optional<qf::error> failed;
  {
    leftovers out;
    registry_lock lk(*st);
    publish_snapshot(*st, lk, out);
    if (enabled && has_sinks(*st)) failed = spawn(*st, spare);
  }
  raise_if(failed);
  ref child = ref::check(new_dispatcher(Py_TYPE(self), std::move(st)));
  // Records of the parent are never delivered here, so their finalizers are due now.
  for (const ref& f : snap->finalizers) run_deferred_finalizer(f.get());
  return child.release();
}

// ---- delivery entry ---------------------------------------------------------------------------

const signature<3> enqueue_sig{"CallableDispatcher.enqueue()", {{{"line"}, {"level"}, {"overflow", true, true}}}};
PyObject* enqueue(PyObject* self, const signature<3>::args& a) {
  PyObject* line = a[0];
  if (!PyUnicode_Check(line)) raise_not_instance(line, "str", "line");
  const std::int64_t level = i64_arg(a[1], "level");
  PyObject* overflow = a[2];
  if (!PyUnicode_Check(overflow)) raise_not_instance(overflow, "str", "overflow");
  if (qf::dispatch::in_callback()) return boolean(true);  // records logged by a sink bypass sinks
  dispatcher_state& st = state_of(self);
  // No generation, no sink: the lock below would say the same. A stale answer only means the
  // record counts as logged just before a concurrent add.
  if (!st.can_deliver.load(std::memory_order_acquire)) return boolean(true);

  const bool block = PyUnicode_EqualToUTF8(overflow, "block");
  delivery_record record{text_of(line), {}, level};  // converted before admission: nothing may fail after it
  std::shared_ptr<dispatch_generation> gen;
  {
    registry_lock lk(st);
    if (!st.active) return boolean(true);
    record.sinks = capture_sinks(st, level);
    if (record.sinks->empty()) return boolean(true);
    if (!st.active->admit()) return boolean(false);  // retired through its channel
    // Reserved before the lock is released, so a concurrent remove either waits for this record
    // or the record never captured the sink.
    for (const auto& s : *record.sinks)
      if (s.token > 0) ++st.reservations[s.token];
    gen = st.active;
  }
  // Moved from only when queued; otherwise record.sinks still holds the reservations to release.
  const submit_outcome outcome = gen->place(record, block, [] { return detached_scope(); });
  switch (outcome) {
    case submit_outcome::queued:
      return boolean(true);
    case submit_outcome::dropped: {
      release_reservations(st, record.sinks);
      const std::uint64_t n = st.dropped.fetch_add(1, std::memory_order_relaxed) + 1;
      if (warns_at(n)) issue_warning(std::format("quillframe callable sinks dropped {} delivery record(s): queue full", n), 2);
      return boolean(false);
    }
    case submit_outcome::abandoned:
      release_reservations(st, record.sinks);
      return boolean(false);
    case submit_outcome::refused:
      break;
  }
  return boolean(false);
}

PyObject* metrics(PyObject* self) {
  dispatcher_state& st = state_of(self);
  std::uint64_t depth = 0, maxsize, dropped, errors;
  {
    registry_lock lk(st);
    if (st.active) depth = st.active->qsize();
    dropped = st.dropped.load(std::memory_order_relaxed);
    errors = st.errors.load(std::memory_order_relaxed);
    maxsize = st.maxsize;
  }
  ref d = ref::check(PyDict_New());
  const std::pair<const char*, std::uint64_t> items[] = {
      {"callable_dropped", dropped}, {"callable_errors", errors}, {"callable_depth", depth}, {"callable_maxsize", maxsize}};
  for (const auto& [key, value] : items) {
    ref v = ref::check(PyLong_FromUnsignedLongLong(value));
    if (PyDict_SetItemString(d.get(), key, v.get()) < 0) throw_error_set();
  }
  return d.release();
}

PyObject* reset_drop_count(PyObject* self) {
  dispatcher_state& st = state_of(self);
  st.dropped.store(0, std::memory_order_relaxed);
  st.errors.store(0, std::memory_order_relaxed);
  return none();
}

// ---- the class --------------------------------------------------------------------------------

constexpr int fast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef dispatcher_methods[] = {
    {"add", _PyCFunction_CAST((fastcall<add_sig, add>)), fast,
     "add($self, callback, min_level=0, *, enabled, level_callback=None)\n--\n\n"
     "Register a runtime sink, starting dispatch when logging is enabled."},
    {"remove", _PyCFunction_CAST((fastcall<remove_sig, remove>)), fast,
     "remove($self, token, *, finalizer=None, stall_timeout=None)\n--\n\n"
     "Remove one sink, then drain every record that captured it."},
    {"configure", _PyCFunction_CAST((fastcall<configure_sig, configure>)), fast,
     "configure($self, callbacks, *, maxsize, stall_timeout=None)\n--\n\n"
     "Replace the configured sinks and start a new queue generation."},
    {"sync", _PyCFunction_CAST((fastcall<sync_sig, sync>)), fast,
     "sync($self, callbacks, *, maxsize)\n--\n\n"
     "Converge on a configuration without disturbing a matching one."},
    {"disable", _PyCFunction_CAST((fastcall<disable_sig, disable>)), fast,
     "disable($self, *, stall_timeout=None)\n--\n\n"
     "Stop dispatch and remove configured sinks while preserving runtime\n"
     "registrations; dispatch stays halted until the next `configure` (or\n"
     "`sync` with callbacks)."},
    {"stop", _PyCFunction_CAST((fastcall<stop_sig, stop>)), fast,
     "stop($self, *, drain, stall_timeout=None)\n--\n\n"
     "Stop the active dispatch queue while preserving registrations; dispatch\n"
     "stays halted until the next `configure` (or `sync` with callbacks)."},
    {"flush", _PyCFunction_CAST((fastcall<flush_sig, flush>)), fast,
     "flush($self, stall_timeout=None)\n--\n\n"
     "Block until all queued deliveries have completed; see `stop` for\n"
     "`stall_timeout` and the return value."},
    {"idle", noargs<idle>, METH_NOARGS, "idle($self)\n--\n\nTrue when no callable sink can receive a line."},
    {"enqueue", _PyCFunction_CAST((fastcall<enqueue_sig, enqueue>)), fast,
     "enqueue($self, line, level, *, overflow)\n--\n\n"
     "Queue a record, reserving its sinks before removal can drain them."},
    {"metrics", noargs<metrics>, METH_NOARGS,
     "metrics($self)\n--\n\nReturn callable dispatch queue, drop, and error metrics."},
    {"reset_drop_count", noargs<reset_drop_count>, METH_NOARGS,
     "reset_drop_count($self)\n--\n\nReset the drop and error counters for isolated tests."},
    {"fork_child", _PyCFunction_CAST((fastcall<fork_child_sig, fork_child>)), fast,
     "fork_child($self, *, enabled)\n--\n\nBuild the dispatcher a forked child continues with."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* instance_dict(PyObject* self) { return PyObject_GenericGetDict(self, nullptr); }

// Assigning a whole new dict is one way the package swaps one instance's methods.
int set_instance_dict(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&] { return PyObject_GenericSetDict(self, value, nullptr); });
}

PyGetSetDef dispatcher_getset[] = {
    {"_channel", getter<active_channel>, nullptr, "The active queue generation, or `None` while dispatch is stopped.",
     nullptr},
    {"__dict__", getter<instance_dict>, set_instance_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot dispatcher_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<dispatcher_new_sig, dispatcher_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dispatcher_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dispatcher_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dispatcher_clear)},
    {Py_tp_methods, dispatcher_methods},
    {Py_tp_getset, dispatcher_getset},
    {Py_tp_doc, const_cast<char*>("CallableDispatcher()\n--\n\n"
                                  "Own callable-sink registration, queueing, lifecycle, and metrics.\n\n"
                                  "Instances carry a `__dict__`, so a test can replace lifecycle methods on a\n"
                                  "single instance. Every method may be called from any thread at any time: all\n"
                                  "state sits behind the object's own synchronization.")},
    {0, nullptr},
};

PyType_Spec dispatcher_spec{
    "builtins.CallableDispatcher", sizeof(object<dispatcher_value>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_DICT, dispatcher_slots,
};

}  // namespace

class_def callable_dispatcher_class{&dispatcher_spec};

}  // namespace qf::py
