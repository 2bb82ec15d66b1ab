// The fields of a record as entries read from its dicts.
#include "python/field_entries.h"

namespace qf::py {

// Runs the conversion only for what the walk does, dropping the Value it makes; values that
// classify says convert without Python are skipped at once.
void convert_unshown(PyObject* obj, int depth, VisitStack& stack) {
  if (converts_without_python(classify(obj))) return;
  (void)convert_value(obj, depth, stack);
}

std::ptrdiff_t field_entries::find(std::string_view key, std::uint64_t shape_bit, std::size_t count,
                                   std::uint64_t shapes) const noexcept {
  // shapes holds the union of the shape bits of the entries' keys, so a key whose bit is absent
  // cannot match and no entry is scanned.
  if (!(shapes & shape_bit)) return -1;
  // Length and first byte before the comparison call: most keys differ there.
  const entry* const e = entries_.data();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view k = e[i].key;
    // The empty check keeps k[0] from being read when both keys are empty. A null value marks a
    // run, so a run's text never matches a key.
    if (k.size() == key.size() && (k.empty() || (k[0] == key[0] && k == key)) && e[i].value != nullptr)
      return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool field_entries::start_over(step got, int& texts) {
  // With texts at 0 the first text pass makes it 1 and may go on; the fourth makes it 4 and fails,
  // so at most three passes retry.
  bool made = got != step::text || ++texts <= 3;
  for (const ref& key : unmade_) {
    Py_ssize_t len = 0;
    // Once made is false no further key is asked for its UTF-8. A failure's error is cleared,
    // since false alone tells the caller.
    if (made && PyUnicode_AsUTF8AndSize(key.get(), &len) == nullptr) {
      PyErr_Clear();
      made = false;
    }
  }
  // Resets whether or not the texts were made, so the next pass, or the tree path, starts from no
  // entries.
  reset();
  return made;
}

void field_entries::replace(std::size_t at, PyObject* value) {
  PyObject*& slot = entries_[at].value;
  // Borrowed entries own nothing, so only held ones take a reference to the new value and keep the
  // old one for release.
  if (held_) {
    Py_INCREF(value);
    replaced_.push_back(slot);  // its release could run Python code: not inside the section
  }
  inert_ = inert_ && field_entries_detail::inert(value);
  slot = value;
}

void field_entries::add_run(const field_run& run) {
  shapes_ |= run.shapes();
  // A run gets a null key_object and a null value: is_run is true for it and find never returns
  // it.
  entries_.push_back({run.text(), nullptr, nullptr});
}

void field_entries::settle() {
  // Taken after the last push_back, since a later one could move the vector's storage.
  items_ = entries_.data();
  count_ = entries_.size();
  // Held entries already took their references in add. Inert ones borrow. held_ makes a second
  // call a no-op.
  if (held_ || inert_) return;
  for (entry& e : entries_) {
    Py_XINCREF(e.key_object);
    Py_XINCREF(e.value);
  }
  held_ = true;
}

void field_entries::release() noexcept {
  if (!held_) return;
  // Attached here: entries live only inside an entry point's call.
  for (PyObject* v : replaced_) Py_DECREF(v);
  replaced_.clear();
  for (entry& e : entries_) {
    Py_XDECREF(e.key_object);
    Py_XDECREF(e.value);
  }
  entries_.clear();
}

void field_entries::reset() noexcept {
  release();
  unmade_.clear();
  entries_.clear();
  items_ = nullptr;
  count_ = 0;
  shapes_ = 0;
  // On the free-threaded build this is true from the start, so add takes references inside each
  // section.
  held_ = !may_borrow;
  inert_ = true;
}

bool field_entries::take(PyObject* fields) {
  for (int texts = 0;;) {
    const step s = read_plain(
        fields, [&](std::string_view k, PyObject* key, PyObject* value) { add(k, key_shape_bit(k), key, value); });
    settle();
    // again and not_plain both end in false; only a text pass is retried.
    if (s != step::text) return s == step::plain;
    if (!start_over(s, texts)) return false;
  }
}

bool field_entries::keys_kept(const RedactionPolicy& policy) const {
  if (!policy.has_patterns()) return true;
  // Runs and the marker entry carry no key that patterns could rewrite.
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (!is_run(i) && entries_[i].key != marker_key && apply_patterns(*policy.patterns(), entries_[i].key))
      return false;
  return true;
}

Value field_entries::convert(std::size_t i) const { return convert_top(entries_[i].value); }

Value field_entries::resolve(std::size_t i, const RedactionPolicy* policy) const {
  Value v = convert(i);
  // Without a policy the converted value is returned as it is.
  if (policy != nullptr) redact_value(v, *policy);
  return v;
}

}  // namespace qf::py
