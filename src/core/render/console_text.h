// Console text, piece by piece: plain and quoted text, keys, indented blocks and the padded level,
// every one terminal-safe. The ground floor the console encoder and the console layout write through.
//
// No logged character can move the cursor, recolor the terminal or reorder the displayed text: C0
// and C1 controls, DEL and the bidirectional-format characters are written as visible escapes, and
// so is every byte that is not well-formed UTF-8. Stateless and unable to fail; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/byte_screen.h"
#include "core/line_out.h"

namespace qf {

// Width of the bracketed level; longer levels are written whole.
inline constexpr std::size_t level_width = 8;

// The characters never written raw: U+0000-U+001F, U+007F-U+009F, U+061C, U+200E, U+200F,
// U+2028-U+202E and U+2066-U+2069.
bool in_console_escape_set(char32_t cp) noexcept;

// `text` with escape-set characters as \t, \n, \r, \xHH (below U+0100) or \uHHHH. A byte that is
// not well-formed UTF-8 is written as \xHH as well.
void write_plain(line_out& out, std::string_view text);
// The general forms of the two below, out of line.
void write_quoted_general(line_out& out, std::string_view text);
void write_key_general(line_out& out, std::string_view key, bool nested);

// `text` in double quotes, with `"` and `\` backslash-escaped and escape-set characters as above.
// Inline up to a short text of printable ASCII without either, stored as one 16-byte block (as the
// JSON writers do, json_text.h).
inline void write_quoted(line_out& out, std::string_view text) {
#if defined(__SSE2__)
  if (__m128i block; short_block_within<0x20, 0x7e, '"', '\\'>(text, block))
    return out.commit(put_quoted_block(out.room(18), block, text.size()));
#endif
  write_quoted_general(out, text);
}

// The key bare when it is safe to read back (not empty; no whitespace, `"`, `=`, `\` or escape-set
// character; when `nested`, no `,`, `:`, `{` or `}` either), otherwise quoted. Inline up to a short
// bare key.
inline void write_key(line_out& out, std::string_view key, bool nested) {
#if defined(__SSE2__)
  __m128i block;
  if (nested ? short_block_within<0x21, 0x7e, '"', '=', '\\', ',', ':', '{', '}'>(key, block)
             : short_block_within<0x21, 0x7e, '"', '=', '\\'>(key, block)) {
    char* o = out.room(16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
    return out.commit(o + key.size());
  }
#endif
  write_key_general(out, key, nested);
}
// Each line of `text` (split at line feeds) as a line feed, two spaces and the escaped line.
void write_block(line_out& out, std::string_view text);

// `level` escaped and left-aligned in `level_width` characters.
void write_padded_level(line_out& out, std::string_view level);

}  // namespace qf
