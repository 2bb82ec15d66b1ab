#include "core/render/console_text.h"

#include <cstdint>

#include "core/byte_screen.h"
#include "core/utf8.h"

namespace qf {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool is_printable_ascii(unsigned char b) noexcept { return b >= 0x20 && b <= 0x7E; }

bool is_unicode_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

void write_escape(line_out& out, char32_t cp) {
  switch (cp) {
    case U'\t': out.append("\\t"); return;
    case U'\n': out.append("\\n"); return;
    case U'\r': out.append("\\r"); return;
    default: break;
  }
  if (cp < 0x100) {
    const char esc[4] = {'\\', 'x', hex_digits[cp >> 4], hex_digits[cp & 0xF]};
    out.append({esc, 4});
    return;
  }
  // Every escaped character above U+00FF lies below U+10000, so four digits always suffice.
  const char esc[6] = {'\\',
                       'u',
                       hex_digits[(cp >> 12) & 0xF],
                       hex_digits[(cp >> 8) & 0xF],
                       hex_digits[(cp >> 4) & 0xF],
                       hex_digits[cp & 0xF]};
  out.append({esc, 6});
}

// Writes `text` with every escape-set character escaped, and `"`/`\` as well when `quoted`.
// Clean runs are copied in one piece. A byte that is not well-formed UTF-8 is written as \xHH:
// copying it raw could let a terminal read it as an 8-bit control (0x9B is CSI).
void write_escaped(line_out& out, std::string_view text, bool quoted) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (is_printable_ascii(b)) {
      if (quoted && (b == '"' || b == '\\')) {
        out.append(text.substr(run, i - run));
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
        run = ++i;
      } else {
        ++i;
      }
      continue;
    }
    const decoded_char d = decode_utf8(text, i);
    if (d.len == 0) {
      out.append(text.substr(run, i - run));
      write_escape(out, b);
      run = ++i;
    } else if (in_console_escape_set(d.cp)) {
      out.append(text.substr(run, i - run));
      write_escape(out, d.cp);
      run = i += d.len;
    } else {
      i += d.len;
    }
  }
  out.append(text.substr(run));
}

bool key_is_bare(std::string_view key, bool nested) noexcept {
  if (key.empty()) return false;
  // Printable ASCII with none of the separators is bare at once (most keys).
  if (nested ? bytes_within<0x21, 0x7e, '"', '=', '\\', ',', ':', '{', '}'>(key)
             : bytes_within<0x21, 0x7e, '"', '=', '\\'>(key))
    return true;
  for (std::size_t i = 0; i < key.size();) {
    const auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      if (!is_printable_ascii(b) || b == ' ' || b == '"' || b == '=' || b == '\\') return false;
      if (nested && (b == ',' || b == ':' || b == '{' || b == '}')) return false;
      ++i;
      continue;
    }
    const decoded_char d = decode_utf8(key, i);
    if (d.len == 0 || in_console_escape_set(d.cp) || is_unicode_space(d.cp)) return false;
    i += d.len;
  }
  return true;
}

}  // namespace

bool in_console_escape_set(char32_t cp) noexcept {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void write_plain(line_out& out, std::string_view text) {
  if (bytes_within<0x20, 0x7e>(text)) {
    out.append(text);
    return;
  }
  write_escaped(out, text, false);
}

void write_quoted_general(line_out& out, std::string_view text) {
  out.push_back('"');
  if (bytes_within<0x20, 0x7e, '"', '\\'>(text)) {
    out.append(text);
  } else {
    write_escaped(out, text, true);
  }
  out.push_back('"');
}

void write_key_general(line_out& out, std::string_view key, bool nested) {
  if (key_is_bare(key, nested)) {
    out.append(key);
  } else {
    write_quoted(out, key);
  }
}

void write_block(line_out& out, std::string_view text) {
  for (;;) {
    const std::size_t nl = text.find('\n');
    out.append("\n  ");
    write_plain(out, text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

void write_padded_level(line_out& out, std::string_view level) {
  write_plain(out, level);
  // Width counts characters, not bytes: every byte that does not continue a UTF-8 sequence.
  std::size_t chars = 0;
  for (char c : level) chars += !is_continuation_byte(c);
  if (chars < level_width) out.append(level_width - chars, ' ');
}

}  // namespace qf
