// JSON text, piece by piece: escaped strings, member keys, numbers, and the check that a number's
// text is one JSON value. The ground floor the JSON encoder and the record layouts write through.
//
// Every writer appends through a `line_out` cursor and cannot fail (room is claimed and an
// allocation failure is latched by the cursor). Stateless; any thread.
#pragma once

#include <string_view>

#include "core/byte_screen.h"
#include "core/error.h"
#include "core/line_out.h"

namespace qf {

// The general forms of the two below, out of line.
void write_json_string_general(std::string_view text, line_out& out);
void write_json_key_general(char lead, std::string_view key, line_out& out);

// Appends `text` as a quoted, escaped JSON string. Cannot fail. Inline up to the common case, a
// short text with nothing to escape, screened and stored as one 16-byte block into room claimed
// for all of it (the bytes past the text are written over next, or cut at the end): a record
// writes a dozen of these, and the call cost more than the work.
inline void write_json_string(std::string_view text, line_out& out) {
#if defined(__SSE2__)
  if (__m128i block; short_block_within<0x20, 0xff, '"', '\\'>(text, block))
    return out.commit(put_quoted_block(out.room(18), block, text.size()));
#endif
  write_json_string_general(text, out);
}

// A member's opening around a key written as it is (no byte needs an escape), in room already
// reserved: `lead` (unless it is '\0') and the opening quote before the key, returning where the
// key goes; the closing quote and ':' after it, returning the end.
inline char* open_json_key(char* o, char lead) noexcept {
  *o = lead;
  o += lead != '\0';
  *o = '"';
  return o + 1;
}
inline char* close_json_key(char* key_end) noexcept {
  key_end[0] = '"';
  key_end[1] = ':';
  return key_end + 2;
}

// Appends `lead` (unless it is '\0'), then `key` as a JSON string, then ':' (one member's opening).
// Inline up to a short clean key, as above.
inline void write_json_key(char lead, std::string_view key, line_out& out) {
#if defined(__SSE2__)
  if (__m128i block; short_block_within<0x20, 0xff, '"', '\\'>(key, block)) {
    char* o = open_json_key(out.room(20), lead);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
    return out.commit(close_json_key(o + key.size()));
  }
#endif
  write_json_key_general(lead, key, out);
}
// Appends the JSON number form of a double ("null" when not finite). Cannot fail.
void write_json_double(double d, line_out& out);

// Checks that `text` is exactly one JSON value once JSON whitespace is trimmed from both ends and
// returns the trimmed text; otherwise an errc::invalid_value whose message reads like a JSON
// reader's report ("trailing characters at line 1 column 3").
result<std::string_view> check_json_value(std::string_view text);

}  // namespace qf
