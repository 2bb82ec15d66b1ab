// The redaction functions and the two immutable configuration classes, `RedactionConfig` (compiled
// value patterns for the standalone renderers) and `RuntimeConfig` (the whole policy of one logging
// configuration). Both are shared by every thread without a lock; the core objects they hold live
// as long as the Python instance does.
#pragma once

#include "core/config.h"
#include "python/classes.h"

namespace qf::py {

extern class_def redaction_config_class;  // RedactionConfig
extern class_def runtime_config_class;    // RuntimeConfig

// The patterns of a `RedactionConfig` argument; TypeError naming `name` for anything else. The
// reference lives as long as `obj`.
const qf::CompiledPatterns& redaction_config_arg(PyObject* obj, const char* name);
// The policy of a `RuntimeConfig` argument; TypeError naming `name` for anything else.
const qf::RuntimeConfig& runtime_config_arg(PyObject* obj, const char* name);

// Registered in this order between `level_table` and the conversion debugging functions, and
// `validate_patterns` after `_render_json_debug`.
extern PyMethodDef default_sensitive_keys_def;  // _default_sensitive_keys()
extern PyMethodDef redacted_marker_key_def;     // _redacted_marker_key()
extern PyMethodDef validate_patterns_def;       // validate_patterns(patterns, allow_backtracking=False)

}  // namespace qf::py
