// Field merging: a record's bound fields, call keyword arguments and context variables, combined
// with fixed precedence.
//
//   bound fields, in order
//   kwargs, replacing a bound key in place ("exc_info" and "stack_info" are never fields)
//   contextvars, only for keys still absent (and, when some key is not plain, only when no bound
//     or kwargs key renders alike: rendering collapses such keys with the later one winning)
//   the exception, as the "exception" field (fused path only)
//
// Runs attached to the interpreter on the calling thread. A source dict is read one step at a time
// inside its critical section, never while converting or calling Python code; a source that
// changes size (or yields more entries than it had) while being read raises NativeFault. Exceptions
// from keys' __hash__/__eq__ propagate, and the partial result is discarded.
#pragma once

#include "core/value.h"
#include "python/binding.h"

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

extern PyMethodDef merge_fields_def;  // merge_fields(bound, kwargs, contextvars)

}  // namespace qf::py
