// A record's fields read from its source dicts, as a field source for the core's record renderers
// (see record.h): the entries the merge (merge.h) adds in its order of precedence, or one already
// merged dict.
//
// Each source dict is read in one critical section, which runs no Python code and takes no other
// object's lock. On the GIL build the entries then borrow their objects when writing every value is
// known to run no Python code either (exact str, float, bool, None, small int, and short lists and
// tuples of those), so nothing can drop them before the record is written; otherwise, and always
// on the free-threaded build (where another thread may change a dict the moment its section ends),
// they hold strong references.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cassert>
#include <cstdint>
#include <string_view>

#include "core/value.h"
#include "python/binding.h"
#include "python/classify.h"
#include "python/conversion.h"
#include "python/dict_read.h"
#include "python/field_cache/field_runs.h"
#include "python/value_walk.h"

namespace qf::py {

class field_entries {
 public:
  static constexpr bool redacts_inline = true;  // the walk redacts as it writes

  field_entries() = default;
  ~field_entries() { release(); }
  field_entries(const field_entries&) = delete;
  field_entries& operator=(const field_entries&) = delete;

  // One already merged dict. False when some key is not plain.
  bool take(PyObject* fields);
  // Whether the value patterns leave every top-level key unchanged (otherwise rewritten keys could
  // collide, which only the tree path resolves).
  bool keys_kept(const RedactionPolicy& policy) const;

  // Read through a plain pointer once the entries are settled: the layout reads each entry several
  // times.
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

 protected:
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
  // How reading the sources went. again: a call field collided with the bound run (refused since);
  // text: a key's UTF-8 has to be made outside every section first (unmade_).
  enum class step : std::uint8_t { plain, not_plain, again, text };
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
  // Back to no entries for another pass over the sources, outside any section. After a pass that
  // met keys without their UTF-8 (`got` is text) it makes theirs first: false when one has none (a
  // lone surrogate: not plain), or when `texts` such passes went before, since other threads may
  // keep adding new keys (the tree path takes such a record).
  bool start_over(step got, int& texts);
  // Reads a source inside its section (see made_key_text).
  template <class OnEntry>
  step read_plain(PyObject* dict, OnEntry&& on_entry);
  std::size_t entry_count() const noexcept { return entries_.size(); }
  std::uint64_t shapes() const noexcept { return shapes_; }
  const entry* entries() const noexcept { return entries_.data(); }

 private:
  void reset() noexcept;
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

// ---- inline: the steps taken inside a source's critical section -------------------------------

namespace field_entries_detail {

// A value inert_scalar accepts, or a short list or tuple of such values.
[[gnu::always_inline]] inline bool inert(PyObject* v) noexcept {
  if (inert_scalar(v)) return true;
  PyTypeObject* const t = Py_TYPE(v);
  PyObject* const* items = nullptr;
  if (t == &PyList_Type) {
    items = reinterpret_cast<PyListObject*>(v)->ob_item;
  } else if (t == &PyTuple_Type) {
    items = reinterpret_cast<PyTupleObject*>(v)->ob_item;
  } else {
    return false;
  }
  const Py_ssize_t n = Py_SIZE(v);
  if (n > 8) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!inert_scalar(items[i])) return false;
  return true;
}

}  // namespace field_entries_detail

// Calls on_entry(text, key, value) for each entry of `dict`, borrowed; nothing in it may run Python
// code or take a lock. not_plain at the first key that is not plain; text when some keys have no
// UTF-8 yet (all of them go to unmade_, and no entry after the first is given).
template <class OnEntry>
field_entries::step field_entries::read_plain(PyObject* dict, OnEntry&& on_entry) {
  step got = step::plain;
  read_entries_borrowed(dict, [&](PyObject* k, PyObject* v) {
    Py_ssize_t len = 0;
    bool unmade = false;
    const char* text = made_key_text(k, &len, &unmade);
    if (unmade) {
      unmade_.push_back(ref::borrow(k));  // no allocation up to two; released after the section
      got = step::text;
      return true;
    }
    if (text == nullptr) {
      got = step::not_plain;
      return false;
    }
    if (got == step::plain) on_entry(std::string_view(text, static_cast<std::size_t>(len)), k, v);
    return true;
  });
  return got;
}

[[gnu::always_inline]] inline void field_entries::add(std::string_view key, std::uint64_t shape_bit,
                                                      PyObject* key_object, PyObject* value) {
  if (held_) {
    Py_XINCREF(key_object);
    Py_INCREF(value);
  }
  inert_ = inert_ && field_entries_detail::inert(value);
  shapes_ |= shape_bit;
  entries_.push_back({key, key_object, value});
}

}  // namespace qf::py
