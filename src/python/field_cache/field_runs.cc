// The per-thread runs of repeated field dicts: their slots, and how a slot picks and keeps its dict.
#include "python/field_cache/field_runs.h"

#include <array>
#include <atomic>
#include <bit>
#include <cassert>

#include "python/field_cache/dict_watch.h"

namespace qf::py {
namespace {

std::atomic<bool> enabled{true};  // _set_field_cache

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
      if (s.dict != nullptr) dict_watch::release(s.dict, 0, false);
  }
  std::array<slot, slots_per_thread> slots;
  std::size_t next_victim = 0;
  std::uint8_t idle_records = 0;  // records in a row that found no run to write or make
  std::uint8_t skipped = 0;       // records passed over while idle
};

namespace {

void let_go(field_runs::slot& s) noexcept {
  if (s.dict == nullptr) return;
  using state = field_runs::slot::state;
  dict_watch::release(s.dict, s.epoch, s.st == state::seen || s.st == state::ready || s.st == state::refused);
  s.dict = nullptr;
}

}  // namespace

thread_local per_thread<field_runs::thread_cache> field_runs::this_thread_;

inline field_runs::thread_cache* field_runs::cache() const noexcept { return hold_.get(); }

void field_runs::look_again() noexcept { this_thread_.value.idle_records = 0; }

field_runs::field_runs(std::uint64_t config_id, line_format format, const RedactionPolicy& policy) noexcept
    : key_(config_id << 1 | static_cast<std::uint64_t>(format)), format_(format), policy_(policy) {
  per_thread<thread_cache>& mine = this_thread_;
  if (config_id == 0 || !enabled.load(std::memory_order_relaxed) || !dict_watch::running() || mine.held) return;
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
    } else if (s->st != slot::state::empty && dict_watch::unchanged(s->dict, s->epoch)) {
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
    dict_watch::hold(dict);
    s->dict = dict;
    s->key = key_;
    s->misses = 0;
  }
  if (s->misses > 2 && s->st != slot::state::backing_off) {
    s->st = slot::state::backing_off;
    return {};
  }
  const std::optional<std::uint64_t> epoch = dict_watch::watch(dict);
  if (!epoch) {
    s->st = slot::state::empty;
    return {};
  }
  s->epoch = *epoch;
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
