// The console renderer: one record as a human-readable, terminal-safe line (no newline).
//
//   <timestamp> [<color>[<LEVEL padded to 8>]<reset>] <message>  key=value  key=value
//     <stack lines>
//     <exception lines>
//
// Every text piece goes through the escaping writers of console_text.h, so no logged character can move the
// cursor, recolor the terminal or reorder the displayed text: C0 and C1 controls, DEL and the
// bidirectional-format characters are written as visible escapes. Redaction is the JSON renderer's
// (marker key dropped, sensitive keys and value patterns), applied before anything is written.
//
// Stateless and unable to fail; any number of threads render at once. The writers append to the
// caller's buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/render/console_text.h"
#include "core/render/json_record.h"
#include "core/render/redact.h"
#include "core/value.h"

namespace qf {

// A value in Python-like notation: None, True/False, numbers, quoted strings, [a, b], {k:v, k2:v2}.
void write_value(line_out& out, const Value& value);
// The color sequence of a normalized level; empty for levels without a color.
std::string_view level_color(std::string_view level) noexcept;
// Appends the console line to `out`; `parts.fields` is consumed. `parts.logger` and
// `parts.service` are not shown.
void render_console_record(RecordParts&& parts, const RedactionPolicy& policy, bool colors, std::string& out);

// The line alone, from a buffer that starts with room for 128 bytes.
std::string render_console_record(RecordParts&& parts, const RedactionPolicy& policy, bool colors);

}  // namespace qf
