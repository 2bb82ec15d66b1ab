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
// Runs attached to the interpreter on the calling thread. A source dict is read one step at a time
// inside its critical section, never while converting or calling Python code; a source that
// changes size (or yields more entries than it had) while being read raises NativeFault. Exceptions
// from keys' __hash__/__eq__ propagate, and the partial result is discarded.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <string_view>

#include "core/value.h"
#include "python/binding.h"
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

// A record's merged fields as a field source for the core's record renderers (see record.h), each
// entry holding strong references to its key and value.
class record_fields {
 public:
  static constexpr bool redacts_inline = true;  // the walk redacts as it writes
  // The merge, with the precedence above. False when some key of the sources is not plain (entries
  // may have been added by then): the caller takes the tree path, whose merge handles those.
  bool merge(PyObject* bound, PyObject* kwargs, PyObject* contextvars, PyObject* exception);
  // One already merged dict. False when some key is not plain.
  bool take(PyObject* fields);
  // Whether the value patterns leave every top-level key unchanged (otherwise rewritten keys could
  // collide, which only the tree path resolves).
  bool keys_kept(const RedactionPolicy& policy) const;

  std::size_t size() const noexcept { return entries_.size(); }
  std::string_view key(std::size_t i) const noexcept { return entries_[i].key; }
  template <class Encoder>
  void encode(std::size_t i, Encoder& e) const {
    VisitStack stack;
    encode_object(entries_[i].value.get(), 1, stack, e);
  }
  Value resolve(std::size_t i, const RedactionPolicy* policy) const;
  void pass_over(std::size_t i) const {
    VisitStack stack;
    convert_unshown(entries_[i].value.get(), 1, stack);
  }
  // The value of entry `i` as the conversion makes it (the tree path).
  Value convert(std::size_t i) const;

 private:
  struct entry {
    std::string_view key;  // the text of key_object (or a literal)
    ref key_object;
    ref value;
  };
  // One bit per (length, first byte) of the keys held: most lookups of a new key end there.
  static std::uint64_t shape_bit(std::string_view key) noexcept {
    return std::uint64_t{1} << ((key.size() * 7 + (key.empty() ? 0 : static_cast<unsigned char>(key[0]))) & 63);
  }
  void add(entry e) {
    shapes_ |= shape_bit(e.key);
    entries_.push_back(std::move(e));
  }
  std::ptrdiff_t find(std::string_view key) const noexcept;

  absl::InlinedVector<entry, 32> entries_;
  std::uint64_t shapes_ = 0;
};

extern PyMethodDef merge_fields_def;  // merge_fields(bound, kwargs, contextvars)

}  // namespace qf::py
