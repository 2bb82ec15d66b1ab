// JSON text, piece by piece: escaped strings, member keys, numbers, and the check that a number's
// text is one JSON value. The ground floor the JSON encoder and the record layouts write through.
//
// Every writer appends through a `line_out` cursor and cannot fail (room is claimed and an
// allocation failure is latched by the cursor). Stateless; any thread.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/line_out.h"

namespace qf {

// Appends `text` as a quoted, escaped JSON string. Cannot fail.
void write_json_string(std::string_view text, line_out& out);
// Appends `lead` (unless it is '\0'), then `key` as a JSON string, then ':' (one member's opening).
void write_json_key(char lead, std::string_view key, line_out& out);
// Appends the JSON number form of a double ("null" when not finite). Cannot fail.
void write_json_double(double d, line_out& out);

// Checks that `text` is exactly one JSON value once JSON whitespace is trimmed from both ends and
// returns the trimmed text; otherwise an errc::invalid_value whose message reads like a JSON
// reader's report ("trailing characters at line 1 column 3").
result<std::string_view> check_json_value(std::string_view text);

}  // namespace qf
