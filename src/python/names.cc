/*
 * Caches interned Python names for the whole process. intern_once fills an atomic slot on first
 * use. interned_or_null and interned use a name_id to pick both the text and the slot; on failure
 * the first returns null and the second throws.
 */
#include "python/names.h"

#include <iterator>

namespace qf::py {

PyObject* intern_once(std::atomic<PyObject*>& slot, const char* text) noexcept {
  PyObject* n = slot.load(std::memory_order_acquire);
  if (n != nullptr) return n;
  PyObject* fresh = PyUnicode_InternFromString(text);
  if (fresh == nullptr) return nullptr;
  // On a lost race, n now holds the winner's string, so this copy is dropped and every caller gets
  // one object.
  if (slot.compare_exchange_strong(n, fresh, std::memory_order_acq_rel)) return fresh;
  Py_DECREF(fresh);
  return n;
}

namespace {

constexpr const char* name_texts[] = {"__all__", "add_note",  "__name__", "name", "__members__",
                                      "value",   "isoformat", "hex",      "int",  "__dataclass_fields__",
                                      "fields",  "loads"};
// Keeps the texts in step with name_id, since each enumerator indexes its text here.
static_assert(std::size(name_texts) == static_cast<std::size_t>(name_id::count));
std::atomic<PyObject*> name_slots[std::size(name_texts)];

}  // namespace

PyObject* interned_or_null(name_id id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  return intern_once(name_slots[i], name_texts[i]);
}

PyObject* interned(name_id id) {
  PyObject* n = interned_or_null(id);
  if (n == nullptr) throw_error_set();
  return n;
}

}  // namespace qf::py
