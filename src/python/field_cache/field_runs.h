// Rendered runs of the field dicts a logger passes again and again: its bound fields, and usually
// its context variables, are the same dict with the same values from one record to the next, so a
// thread renders such a dict's members once and writes that text again while the dict is the same
// object, unchanged, under the same configuration and line format.
//
// A run is served only while its dict is unchanged since the thread watched it, by the rule of
// dict_watch.h, which also keeps the program's own dicts from paying for the watch.
//
// A dict gets a run only when it is an exact dict of a few entries whose values are exact str,
// float, bool, None or int of one internal digit, below 2**30 in magnitude (their text cannot
// change, and writing them runs no Python code: see inert_scalar) and whose keys the layouts write as
// they are (no fixed record key, marker key or "exception"): make() judges. Where a run stands
// beside the other sources' keys is the merge's precedence, kept here (fit_call, fit_context). A
// record rendered inside another record's rendering (a conversion that logs) goes without runs.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/render/record.h"
#include "core/render/redact.h"
#include "python/binding.h"
#include "python/classify.h"
#include "python/held_cache.h"

namespace qf::py {

enum class line_format : std::uint8_t { json, console };

// One screen bit per (length, first byte) of a key: most lookups of an absent key end there.
inline std::uint64_t key_shape_bit(std::string_view key) noexcept {
  return std::uint64_t{1} << ((key.size() * 7 + (key.empty() ? 0 : static_cast<unsigned char>(key[0]))) & 63);
}

// A dict's fields as rendered text, with the keys it holds for the merge's lookups.
class field_run {
 public:
  std::string_view text() const noexcept { return text_; }
  std::uint64_t shapes() const noexcept { return shapes_; }
  // Inline up to the screen, which most keys of other sources stop at.
  bool has_key(std::string_view key) const noexcept { return has_key(key, key_shape_bit(key)); }
  bool has_key(std::string_view key, std::uint64_t shape_bit) const noexcept {
    return (shapes_ & shape_bit) && holds(key);
  }
  bool shares_key_with(const field_run& other) const noexcept;

 private:
  friend class field_runs;
  bool holds(std::string_view key) const noexcept;
  // Whether `pred` holds for one of the run's keys.
  template <class Pred>
  bool any_key(Pred&& pred) const noexcept {
    std::uint32_t start = 0;
    for (const std::uint32_t end : key_ends_) {
      if (pred(std::string_view(keys_).substr(start, end - start))) return true;
      start = end;
    }
    return false;
  }
  std::string text_;
  std::string keys_;  // the keys, one after another
  absl::InlinedVector<std::uint32_t, 8> key_ends_;
  std::uint64_t shapes_ = 0;
};

// This thread's runs, held for one record's merge and rendering.
class field_runs {
 public:
  // Runs for records of configuration `config_id` in `format`, redacted under `policy` (which the
  // id stands for). Off when runs are switched off, the dict watcher could not be had, or a record
  // further out on this thread holds them.
  field_runs(std::uint64_t config_id, line_format format, const RedactionPolicy& policy) noexcept;
  ~field_runs();
  field_runs(const field_runs&) = delete;
  field_runs& operator=(const field_runs&) = delete;

  struct slot;
  // What the merge does with a source dict: write its run, or read it as usual, and when `fill`
  // is set, hand its entries to fill() afterwards.
  struct found {
    const field_run* run = nullptr;
    slot* fill = nullptr;
    // Whether the run holds `key` (whose key_shape_bit is `bit`).
    bool holds(std::string_view key, std::uint64_t bit) const noexcept {
      return run != nullptr && run->has_key(key, bit);
    }
  };
  found find(PyObject* dict);
  // Makes the run of `dict`, found with `s`, from entries [begin, end) of `fields`, read from it
  // after find(). Every entry must qualify: read from the dict (not a literal, nor another run), a
  // key the layouts write as it is and the value patterns keep, a value whose text cannot change
  // (inert_scalar). When one does not, or the run outgrows its bounds, the dict is refused until it
  // changes.
  template <class Fields>
  void make(slot* s, PyObject* dict, Fields& fields, std::size_t begin, std::size_t end) {
    if (begin == end || !qualify(fields, begin, end)) return refuse(dict);
    absl::InlinedVector<std::string_view, 8> keys;
    for (std::size_t i = begin; i < end; ++i) keys.push_back(fields.key(i));
    if (!begin_fill(s, keys)) return;
    if (format_ == line_format::json) {
      render_json_run(fields, begin, end, policy_, text_of(s));
    } else {
      render_console_run(fields, begin, end, policy_, text_of(s));
    }
    end_fill(s);
  }
  // Collisions. A run is written whole, so it stands only where the merge's precedence would write
  // each of its fields as it is. A call field naming `key` (whose key_shape_bit is `bit`), a key of
  // the bound fields' run `b`, must replace that field in place, which a run cannot: fit_call
  // refuses the bound dict and returns false, and the merge reads the sources again. The context
  // variables' run fills absent keys only: it is written when none of its keys is held already (an
  // entry so far, `any_held(pred)` tells, or a key of the bound fields' run `b`); otherwise its dict
  // is refused and read as entries, and `c` is cleared.
  bool fit_call(const found& b, PyObject* bound, std::string_view key, std::uint64_t bit) noexcept {
    if (!b.holds(key, bit)) return true;
    refuse(bound);
    return false;
  }
  template <class AnyHeld>
  void fit_context(found& c, const found& b, PyObject* dict, std::uint64_t held_shapes, AnyHeld&& any_held) {
    if (c.run == nullptr || !(c.run->shapes() & held_shapes)) return;
    const field_run& r = *c.run;
    if (!any_held([&](std::string_view k) { return r.has_key(k); }) && !(b.run != nullptr && b.run->shares_key_with(r)))
      return;
    refuse(dict);
    c = {};
  }
  // The merge found that `dict` cannot have its run (a key of another source collides with one of
  // its keys, or it holds an entry no run may hold): none for it until it changes.
  void refuse(PyObject* dict) noexcept;

  // This thread looks for runs in its next record again, even after a row of records that had
  // none to reuse (_set_field_cache(True), for tests).
  static void look_again() noexcept;

  line_format format() const noexcept { return format_; }
  const RedactionPolicy& policy() const noexcept { return policy_; }

 private:
  template <class Fields>
  bool qualify(const Fields& fields, std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i) {
      PyObject* const value = fields.value_object(i);
      const std::string_view key = fields.key(i);
      if (!fields.from_dict(i) || value == nullptr || !plain_member_key(key) || !inert_scalar(value)) return false;
      if (policy_.has_patterns() && apply_patterns(*policy_.patterns(), key)) return false;
    }
    return true;
  }
  slot& victim() noexcept;
  bool begin_fill(slot* s, std::span<const std::string_view> keys);
  static std::string& text_of(slot* s) noexcept;
  static void end_fill(slot* s) noexcept;

  struct thread_cache;
  static thread_local per_thread<thread_cache> this_thread_;
  held_cache<thread_cache> hold_;
  thread_cache* cache() const noexcept;  // hold_'s; null: this record goes without runs
  unsigned held_ = 0;                    // the slots found for this record, which no later find may take
  bool used_ = false;                    // some find of this record gave a run to write or to make
  std::uint64_t key_;                    // the configuration's id and the format, which slots are kept under
  line_format format_;
  const RedactionPolicy& policy_;
};

extern PyMethodDef set_field_cache_def;  // _set_field_cache(enabled) -> bool

}  // namespace qf::py
