// The JSON record renderer: one record's parts in, one compact JSON line out (no newline).
//
// Layout: the record's fields first (marker key dropped, keys and value patterns redacted), then
// "logger", "level", "severity", "timestamp", "service" (only when no field has that name),
// "stack" (only when given) and "message". A field named like a fixed key other than "service" is
// replaced in place by the fixed value; a field "service" keeps its own value and position.
// Redaction happens inside the render, before encoding, so no unredacted value reaches the line.
//
// Stateless: any number of threads render at once, sharing only the read-only policy. The only
// failure is an encoding error (a number-as-text value that is not one JSON value).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/render/fixed_keys.h"
#include "core/render/redact.h"
#include "core/value.h"

namespace qf {

// The inputs of one render. The texts are views: the caller keeps them alive for the call.
struct RecordParts {
  FieldMap fields;                        // merged fields in order; consumed by the render
  std::string_view logger;                // logger name
  std::string_view level;                 // as the caller wrote it (any case, any alias)
  std::string_view service;               // service name of the configuration
  std::string_view message;               // the formatted message
  std::string_view timestamp;             // finished timestamp text, written unchanged
  std::optional<std::string_view> stack;  // absent: no "stack" key
};

// Appends the line to `out` (a caller's reused buffer on the hot path). On an encoding error `out`
// is left as it was on entry. `parts.fields` is consumed either way.
result<void> render_json_record(RecordParts&& parts, const RedactionPolicy& policy, std::string& out);

// The line alone, from a buffer that starts with room for 128 bytes.
result<std::string> render_json_record(RecordParts&& parts, const RedactionPolicy& policy);

}  // namespace qf
