// The debugging functions of the module, registered after `_redacted_marker_key`.
#pragma once

#include "core/value.h"
#include "python/binding.h"

namespace qf::py {

// The reverse conversion: None, bool, int, float, str, list, dict; a BigInt through json.loads.
ref to_python(const Value& value);

extern PyMethodDef convert_value_debug_def;  // _convert_value_debug(obj)
extern PyMethodDef conversion_stats_def;     // _conversion_stats(obj)
extern PyMethodDef render_json_debug_def;    // _render_json_debug(obj)

}  // namespace qf::py
