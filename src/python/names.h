// Names the module looks up, interned once per process.
#pragma once

#include <atomic>
#include <cstddef>

#include "python/refs.h"

namespace qf::py {

// The interned str of `text`, made on first use into `slot` and kept for the life of the process;
// racing first uses each intern it and one result is kept. Null, with the error set, when interning
// fails. Every cached name of the module goes through this one function.
PyObject* intern_once(std::atomic<PyObject*>& slot, const char* text) noexcept;

// Names the module itself looks up; throws error_already_set when one cannot be made.
enum class name_id : std::size_t {
  all,               // "__all__"
  add_note,          // "add_note"
  dunder_name,       // "__name__"
  name,              // "name"
  members,           // "__members__"
  value,             // "value"
  isoformat,         // "isoformat"
  hex,               // "hex"
  int_,              // "int"
  dataclass_fields,  // "__dataclass_fields__"
  fields,            // "fields"
  loads,             // "loads"
  count
};
PyObject* interned(name_id id);

// The same, null (with the error set) when interning fails: for callers that cannot throw.
PyObject* interned_or_null(name_id id) noexcept;

}  // namespace qf::py
