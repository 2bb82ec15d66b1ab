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

#include "core/value.h"
#include "python/binding.h"
#include "python/field_cache/field_runs.h"
#include "python/field_entries.h"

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

// The fused path's merge: the sources' entries (field_entries.h) added with the precedence above,
// a field source for the core's record renderers.
class record_fields : public field_entries {
 public:
  // The merge. False when some key of the sources is not plain (entries may have been added by
  // then): the caller takes the tree path, whose merge handles those. With `runs`, the bound and
  // context-variable dicts may come as rendered runs (field_runs.h): only where no key of another
  // source, nor the exception, collides with a key of the run, so the line is the one the entries
  // would make.
  bool merge(PyObject* bound, PyObject* kwargs, PyObject* contextvars, PyObject* exception, field_runs* runs = nullptr);

 private:
  step merge_once(PyObject* bound, PyObject* kwargs, PyObject* contextvars, PyObject* exception, field_runs* runs);
};

extern PyMethodDef merge_fields_def;  // merge_fields(bound, kwargs, contextvars)

}  // namespace qf::py
