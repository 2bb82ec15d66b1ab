// The per-thread runs of repeated field dicts, and the dict watcher that retires them.
#include "python/field_runs.h"

#include <array>
#include <atomic>
#include <bit>
#include <cassert>

namespace qf::py {
namespace {

// Changes (and deallocations) of watched dicts, counted per bucket of addresses: a change
// retires only the runs whose dicts share its bucket.
constexpr std::size_t epoch_buckets = 256;
std::array<std::atomic<std::uint64_t>, epoch_buckets> epochs{};

// Slots of every thread that hold a dict of each bucket. A slot that lets its dict go may unwatch
// it only while no other slot holds a dict of its bucket: another's run of it may still be current.
std::array<std::atomic<std::uint32_t>, epoch_buckets> holders{};

std::atomic<int> watcher{-1};                                   // the dict watcher's id, -1 while there is none
std::atomic<bool> enabled{true};                                // _set_field_cache
std::atomic<PyInterpreterState*> watcher_interpreter{nullptr};  // the interpreter it was added to

std::size_t bucket_of(const PyObject* dict) noexcept {
  return (reinterpret_cast<std::uintptr_t>(dict) * 0x9E3779B97F4A7C15ull) >> 56;
}
std::atomic<std::uint64_t>& epoch_of(const PyObject* dict) noexcept { return epochs[bucket_of(dict)]; }
std::atomic<std::uint32_t>& holders_of(const PyObject* dict) noexcept { return holders[bucket_of(dict)]; }

// Runs on the thread changing the dict, before the change (inside the dict's critical section on
// the free-threaded build). After the bump every run made from the dict is stale, on every thread,
// so the dict is unwatched at once: the program's own later changes to it, and its deallocation,
// cost nothing more. A slot that meets it again finds the epoch moved and watches it again before
// it reads the epoch (find).
//
// On the free-threaded build a slot letting a dict go judges it alive (no event since its watch)
// and unwatches it under its bucket's lock, which the bump takes too: a deallocation's event, sent
// before the dict is freed, waits for that judgment to be acted on. Held for a few instructions
// and never while waiting for anything else, so a spin lock; taken inside the dict's section.
class bucket_lock {
 public:
#ifdef Py_GIL_DISABLED
  explicit bucket_lock(const PyObject* dict) noexcept : flag_(locks[bucket_of(dict)]) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
  }
  ~bucket_lock() { flag_.clear(std::memory_order_release); }

 private:
  static inline std::array<std::atomic_flag, epoch_buckets> locks{};
  std::atomic_flag& flag_;
#else
  explicit bucket_lock(const PyObject*) noexcept {}  // the GIL already orders both sides
#endif
};

int on_dict_event(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
  {
    const bucket_lock lk(dict);
    epoch_of(dict).fetch_add(1);
  }
  (void)PyDict_Unwatch(watcher.load(std::memory_order_relaxed), dict);  // fails only for a bad id
  return 0;
}

constexpr Py_ssize_t max_run_fields = 32;
constexpr std::size_t max_run_bytes = 4096;
constexpr std::size_t slots_per_thread = 4;
constexpr std::uint8_t idle_limit = 8;

}  // namespace

bool field_run::holds(std::string_view key) const noexcept {
  return any_key([&](std::string_view k) { return k == key; });
}

bool field_run::shares_key_with(const field_run& other) const noexcept {
  return (shapes_ & other.shapes_) && any_key([&](std::string_view k) { return other.has_key(k); });
}

struct field_runs::slot {
  enum class state : std::uint8_t { empty, seen, ready, refused, backing_off };
  const PyObject* dict = nullptr;  // its identity only: never read through
  std::uint64_t key = 0;           // the configuration's id and the format (field_runs::key_)
  state st = state::empty;
  std::uint8_t misses = 0;   // dicts at this address dropped before their run was used
  std::uint8_t skipped = 0;  // sightings passed over while backing off
  std::uint64_t epoch = 0;   // the bucket's epoch once the dict was watched
  field_run run;
};

struct field_runs::thread_cache {
  ~thread_cache() {
    for (const slot& s : slots)
      if (s.dict != nullptr) holders_of(s.dict).fetch_sub(1);
  }
  std::array<slot, slots_per_thread> slots;
  std::size_t next_victim = 0;
  std::uint8_t idle_records = 0;  // records in a row that found no run to write or make
  std::uint8_t skipped = 0;       // records passed over while idle
};

namespace {

// The cache's one rule of validity: what a slot learned of its dict (its run, a sighting, a
// refusal) holds while the epoch of the dict's bucket is still the one read after the dict was
// watched.
bool current(const field_runs::slot& s) noexcept { return s.epoch == epoch_of(s.dict).load(); }

// The slot lets its dict go. A dict it watched is unwatched when no other slot holds a dict of its
// bucket and no event came to the bucket since the watch (so the dict is alive and still watched;
// the bucket's lock keeps it so until it is unwatched): a dict logged once then costs the program
// nothing when it is dropped. A dict of another interpreter stays watched until its next change or
// its deallocation. A slot of another thread taking the dict meanwhile (counted in the holders
// before it watches) finds it watched again, and the epoch moved past any read before.
void let_go(field_runs::slot& s) noexcept {
  if (s.dict == nullptr) return;
  const std::uint32_t left = holders_of(s.dict).fetch_sub(1) - 1;
  using state = field_runs::slot::state;
  const bool watched = s.st == state::seen || s.st == state::ready || s.st == state::refused;
  if (left == 0 && watched && PyInterpreterState_Get() == watcher_interpreter.load(std::memory_order_relaxed)) {
    PyObject* const dict = const_cast<PyObject*>(s.dict);
    const int id = watcher.load(std::memory_order_relaxed);
    const bucket_lock lk(dict);
    if (current(s)) {
      (void)PyDict_Unwatch(id, dict);
      if (holders_of(dict).load() != 0) {
        (void)PyDict_Watch(id, dict);
        epoch_of(dict).fetch_add(1);
      }
    }
  }
  s.dict = nullptr;
}

}  // namespace

thread_local per_thread<field_runs::thread_cache> field_runs::this_thread_;

inline field_runs::thread_cache* field_runs::cache() const noexcept { return hold_.get(); }

void field_runs::look_again() noexcept { this_thread_.value.idle_records = 0; }

field_runs::field_runs(std::uint64_t config_id, line_format format, const RedactionPolicy& policy) noexcept
    : key_(config_id << 1 | static_cast<std::uint64_t>(format)), format_(format), policy_(policy) {
  per_thread<thread_cache>& mine = this_thread_;
  if (config_id == 0 || !enabled.load(std::memory_order_relaxed) || watcher.load(std::memory_order_relaxed) < 0 ||
      mine.held)
    return;
  // A thread whose records have nothing to reuse (new dicts every time, or dicts changed every
  // time) looks for runs in one record of 32 only, so that they cost it next to nothing.
  if (mine.value.idle_records >= idle_limit && (++mine.value.skipped & 31) != 0) return;
  hold_ = held_cache<thread_cache>(mine);
}

field_runs::~field_runs() {
  if (cache() == nullptr) return;
  if (used_) {
    cache()->idle_records = 0;
  } else if (cache()->idle_records < idle_limit) {
    ++cache()->idle_records;
  }
}

field_runs::found field_runs::find(PyObject* dict) {
  if (cache() == nullptr) return {};
  slot* s = nullptr;
  for (std::size_t i = 0; i < slots_per_thread; ++i) {
    slot& c = cache()->slots[i];
    if (c.dict == dict && c.key == key_) {
      s = &c;
      held_ |= 1u << i;  // what it hands out stays for this record
      break;
    }
  }
  if (s != nullptr) {
    if (s->st == slot::state::backing_off) {
      // A caller that makes new dicts for every record meets its last one's address again and
      // again: past a few such, only one sighting in 32 pays for watching.
      if ((++s->skipped & 31) != 0) return {};
    } else if (s->st != slot::state::empty && current(*s)) {
      switch (s->st) {
        case slot::state::ready:
          s->misses = 0;
          used_ = true;
          return {.run = &s->run};
        case slot::state::seen: used_ = true; return {.fill = s};  // unchanged since it was first seen
        default: return {};                                        // refused until it changes
      }
    } else if (s->st == slot::state::seen && s->misses < 255) {
      ++s->misses;  // dropped or changed before its run was made
    }
  }
  // A split table is an object's attribute dict: left to the objects.
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  if (!PyDict_CheckExact(dict) || size == 0 || size > max_run_fields ||
      reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr) {
    if (s != nullptr) s->st = slot::state::empty;
    return {};
  }
  if (s == nullptr) {
    s = &victim();
    held_ |= 1u << (s - cache()->slots.data());
    let_go(*s);
    holders_of(dict).fetch_add(1);  // before the watch: a slot letting another dict of the bucket go sees it
    s->dict = dict;
    s->key = key_;
    s->misses = 0;
  }
  if (s->misses > 2 && s->st != slot::state::backing_off) {
    s->st = slot::state::backing_off;
    return {};
  }
  // The epoch is read after the watch and in the dict's critical section, where its events run: a
  // change either comes before both (and its unwatching with it) or is told of, moving the epoch
  // again. From here on every change to the dict moves it.
  int watched = 0;
  Py_BEGIN_CRITICAL_SECTION(dict);
  watched = PyDict_Watch(watcher.load(std::memory_order_relaxed), dict);
  if (watched == 0) s->epoch = epoch_of(dict).load();
  Py_END_CRITICAL_SECTION();
  if (watched < 0) {
    PyErr_Clear();
    s->st = slot::state::empty;
    return {};
  }
  s->st = slot::state::seen;
  return {};
}

// A record looks up two dicts at most (its bound fields and its context variables), so it holds
// at most two slots and a victim is always left.
static_assert(slots_per_thread > 2);

field_runs::slot& field_runs::victim() noexcept {
  // Never one this record holds; a slot without a run first, so that a stream of new dicts does not
  // push out the runs in use.
  assert(std::popcount(held_) < 2);
  thread_cache& c = *cache();
  slot* pick = nullptr;
  for (std::size_t k = 0; k < slots_per_thread; ++k) {
    const std::size_t at = (c.next_victim + k) % slots_per_thread;
    if (held_ >> at & 1) continue;
    if (pick == nullptr || (pick->st == slot::state::ready && c.slots[at].st != slot::state::ready))
      pick = &c.slots[at];
  }
  assert(pick != nullptr);
  c.next_victim = (static_cast<std::size_t>(pick - c.slots.data()) + 1) % slots_per_thread;
  return *pick;
}

bool field_runs::begin_fill(slot* s, std::span<const std::string_view> keys) {
  field_run& r = s->run;
  s->st = slot::state::refused;  // until the text is whole
  r.text_.clear();
  r.keys_.clear();
  r.key_ends_.clear();
  r.shapes_ = 0;
  for (const std::string_view k : keys) {
    r.keys_.append(k);
    r.key_ends_.push_back(static_cast<std::uint32_t>(r.keys_.size()));
    r.shapes_ |= key_shape_bit(k);
  }
  return r.keys_.size() <= max_run_bytes;
}

std::string& field_runs::text_of(slot* s) noexcept { return s->run.text_; }

void field_runs::end_fill(slot* s) noexcept {
  if (s->run.text_.size() <= max_run_bytes) s->st = slot::state::ready;
}

void field_runs::refuse(PyObject* dict) noexcept {
  if (cache() == nullptr) return;
  for (slot& c : cache()->slots)
    if (c.dict == dict && c.key == key_) c.st = slot::state::refused;
}

void start_field_runs() noexcept {
  if (watcher.load() >= 0) return;
  const int id = PyDict_AddWatcher(on_dict_event);
  if (id < 0) {
    PyErr_Clear();  // every watcher taken: the records go without runs
    return;
  }
  watcher_interpreter.store(PyInterpreterState_Get(), std::memory_order_relaxed);
  watcher.store(id);
}

namespace {

constinit const signature<1> set_field_cache_sig{"_set_field_cache()", {{{"enabled"}}}};
PyObject* set_field_cache(PyObject*, const signature<1>::args& a) {
  const bool on = flag_arg(a[0], "enabled");
  if (on) field_runs::look_again();
  return boolean(enabled.exchange(on));
}

}  // namespace

PyMethodDef set_field_cache_def = method_row<set_field_cache_sig, set_field_cache>(
    "Switch the rendered-field cache on or off; returns whether it was on. Switching it on also has\n"
    "this thread look for reusable fields in its next record. For benchmarks and tests.");

}  // namespace qf::py
