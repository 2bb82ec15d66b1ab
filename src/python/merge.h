// Field merging: a record's bound fields, call keyword arguments and context variables, combined
// with fixed precedence, the one statement of it (docstrings and docs say it for users):
//   bound fields, in order
//   kwargs, replacing a bound key in place ("exc_info" and "stack_info" are never fields)
//   contextvars, only for keys still absent (and, when some key is not plain, only when no bound
//     or kwargs key renders alike: rendering collapses such keys with the later one winning)
//   the exception, as the "exception" field (fused path only)
//
// Two forms: `merge_fields` makes a dict (the tree path, and the module function), `record_fields`
// a list of entries read straight by the renderers (the fused path).
//
// Runs attached to the interpreter on the calling thread. `merge_fields` reads a source dict one
// step at a time inside its critical section, never while converting or calling Python code (its
// keys' __hash__/__eq__ may run between steps); a source that changes size (or yields more entries
// than it had) while being read raises NativeFault. Exceptions from keys' __hash__/__eq__
// propagate, and the partial result is discarded. `record_fields`, whose keys are exact str, reads
// each source whole inside one critical section, where no Python code runs and no other object's
// lock is taken, so that each source is one snapshot on the free-threaded build too.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cassert>
#include <cstdint>
#include <string_view>

#include "core/value.h"
#include "python/binding.h"
#include "python/field_runs.h"
#include "python/value_walk.h"

namespace qf::py {

// The merge as a new plain dict of the sources' own key and value objects (nothing converted).
// The arguments must be dicts (or subclasses); any hashable keys are accepted.
ref merge_fields(PyObject* bound, PyObject* kwargs, PyObject* contextvars);

// The fused path's merge, converted into `out` (cleared first; its capacity is reused). When every
// key is plain it never builds the intermediate dict, and context-variable values of keys already
// present are never converted; otherwise it goes through merge_fields and convert_fields (so a key
// that is not a str raises TypeError "field keys must be strings"). `exception` (null or None for
// none) is converted last into the "exception" field.
void merge_record_fields(PyObject* bound, PyObject* kwargs, PyObject* contextvars, PyObject* exception, FieldMap& out);

// A record's merged fields as a field source for the core's record renderers (see record.h).
//
// Each source dict is read in one critical section, which runs no Python code. On the GIL build the
// entries then borrow their objects when writing every value is known to run no Python code either
// (exact str, float, bool, None, small int, and short lists and tuples of those), so nothing can
// drop them before the record is written; otherwise, and always on the free-threaded build (where
// another thread may change a dict the moment its section ends), they hold strong references.
class record_fields {
 public:
  static constexpr bool redacts_inline = true;  // the walk redacts as it writes

  record_fields() = default;
  ~record_fields() { release(); }
  record_fields(const record_fields&) = delete;
  record_fields& operator=(const record_fields&) = delete;

  // The merge, with the precedence above. False when some key of the sources is not plain (entries
  // may have been added by then): the caller takes the tree path, whose merge handles those.
  // With `runs`, the bound and context-variable dicts may come as rendered runs (field_runs.h):
  // only where no key of another source, nor the exception, collides with a key of the run, so
  // the line is the one the entries would make.
  bool merge(PyObject* bound, PyObject* kwargs, PyObject* contextvars, PyObject* exception, field_runs* runs = nullptr);
  // One already merged dict. False when some key is not plain.
  bool take(PyObject* fields);
  // Whether the value patterns leave every top-level key unchanged (otherwise rewritten keys could
  // collide, which only the tree path resolves).
  bool keys_kept(const RedactionPolicy& policy) const;

  // Read through a plain pointer once the merge is done: the layout reads each entry several times.
  std::size_t size() const noexcept { return count_; }
  // A rendered run, which has no key: run_text() is its text.
  bool is_run(std::size_t i) const noexcept { return items_[i].value == nullptr; }
  std::string_view run_text(std::size_t i) const noexcept {
    assert(is_run(i));
    return items_[i].key;
  }
  std::string_view key(std::size_t i) const noexcept {
    assert(!is_run(i));
    return items_[i].key;
  }
  template <class Encoder>
  void encode(std::size_t i, Encoder& e) {
    encode_object(items_[i].value, 1, stack_, e);
  }
  Value resolve(std::size_t i, const RedactionPolicy* policy) const;
  // What field_runs judges a run's entries by: the value (null for a run) and whether the entry was
  // read from a dict (not a literal).
  PyObject* value_object(std::size_t i) const noexcept { return items_[i].value; }
  bool from_dict(std::size_t i) const noexcept { return items_[i].key_object != nullptr; }
  void pass_over(std::size_t i) { convert_unshown(items_[i].value, 1, stack_); }
  // The value of entry `i` as the conversion makes it (the tree path).
  Value convert(std::size_t i) const;

 private:
#ifdef Py_GIL_DISABLED
  static constexpr bool may_borrow = false;
#else
  static constexpr bool may_borrow = true;
#endif
  struct entry {
    std::string_view key;  // the text of key_object (or a literal); a run's text
    PyObject* key_object;  // null for a literal or a run
    PyObject* value;       // null for a run
  };
  // again: a call field collided with the bound run (refused since); text: a key's UTF-8 has to be
  // made outside every section first (unmade_).
  enum class step : std::uint8_t { plain, not_plain, again, text };
  step merge_once(PyObject* bound, PyObject* kwargs, PyObject* contextvars, PyObject* exception, field_runs* runs);
  // Called inside a source's critical section.
  void add(std::string_view key, std::uint64_t shape_bit, PyObject* key_object, PyObject* value);
  void add_run(const field_run& run);
  void replace(std::size_t at, PyObject* value);
  // After the last source: strong references, unless every value is inert (or they are held).
  void settle();
  void release() noexcept;
  // The entry among the first `count` (all by default) with key `key`, whose key_shape_bit is
  // `shape_bit`, or -1; `shapes` screens those entries' keys.
  std::ptrdiff_t find(std::string_view key, std::uint64_t shape_bit, std::size_t count,
                      std::uint64_t shapes) const noexcept;
  std::ptrdiff_t find(std::string_view key) const noexcept {
    return find(key, key_shape_bit(key), entries_.size(), shapes_);
  }
  // Back to a new merge, outside any section.
  void reset() noexcept;
  // Makes the UTF-8 of the keys in unmade_, outside every section; false when one has none (a lone
  // surrogate: not plain).
  bool make_texts();
  // Reads a source inside its section (see made_key_text).
  template <class OnEntry>
  step read_plain(PyObject* dict, OnEntry&& on_entry);

  absl::InlinedVector<entry, 32> entries_;
  const entry* items_ = nullptr;  // entries_ once settled
  std::size_t count_ = 0;
  absl::InlinedVector<PyObject*, 2> replaced_;  // held values replaced under a section, released after it
  absl::InlinedVector<ref, 2> unmade_;          // keys met inside a section without their UTF-8
  VisitStack stack_;                            // each value's walk, empty again after it
  std::uint64_t shapes_ = 0;
  bool held_ = !may_borrow;
  bool inert_ = true;
};

extern PyMethodDef merge_fields_def;  // merge_fields(bound, kwargs, contextvars)

}  // namespace qf::py
