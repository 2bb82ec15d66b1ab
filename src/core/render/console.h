// The console renderer: one record as a human-readable, terminal-safe line (no newline).
//
//   <timestamp> [<color>[<LEVEL padded to 8>]<reset>] <message>  key=value  key=value
//     <stack lines>
//     <exception lines>
//
// Every text piece goes through the escaping writers below, so no logged character can move the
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

#include "core/render/json_record.h"
#include "core/render/redact.h"
#include "core/value.h"

namespace qf {

// Width of the bracketed level; longer levels are written whole.
inline constexpr std::size_t level_width = 8;

// The characters never written raw: U+0000-U+001F, U+007F-U+009F, U+061C, U+200E, U+200F,
// U+2028-U+202E and U+2066-U+2069.
bool in_console_escape_set(char32_t cp) noexcept;

// `text` with escape-set characters as \t, \n, \r, \xHH (below U+0100) or \uHHHH. A byte that is
// not well-formed UTF-8 is written as \xHH as well.
void write_plain(line_out& out, std::string_view text);
// `text` in double quotes, with `"` and `\` backslash-escaped and escape-set characters as above.
void write_quoted(line_out& out, std::string_view text);
// The key bare when it is safe to read back (not empty; no whitespace, `"`, `=`, `\` or escape-set
// character; when `nested`, no `,`, `:`, `{` or `}` either), otherwise quoted.
void write_key(line_out& out, std::string_view key, bool nested);
// A value in Python-like notation: None, True/False, numbers, quoted strings, [a, b], {k:v, k2:v2}.
void write_value(line_out& out, const Value& value);
// Each line of `text` (split at line feeds) as a line feed, two spaces and the escaped line.
void write_block(line_out& out, std::string_view text);

// The color sequence of a normalized level; empty for levels without a color.
std::string_view level_color(std::string_view level) noexcept;
// `level` escaped and left-aligned in `level_width` characters.
void write_padded_level(line_out& out, std::string_view level);

// Appends the console line to `out`; `parts.fields` is consumed. `parts.logger` and
// `parts.service` are not shown.
void render_console_record(RecordParts&& parts, const RedactionPolicy& policy, bool colors, std::string& out);

// The line alone, from a buffer that starts with room for 128 bytes.
std::string render_console_record(RecordParts&& parts, const RedactionPolicy& policy, bool colors);

}  // namespace qf
