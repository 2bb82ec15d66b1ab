/*
 * Writes a record for a console as text. The head is the timestamp, the level padded in brackets
 * (wrapped in ANSI color escapes when colors are on) and the redacted message. The tail writes the
 * redacted stack, then any exception text, each as a block. A whole record is rendered by passing
 * its fields and texts to render_console_tree.
 */
#include "core/render/console.h"

#include "core/levels.h"
#include "core/render/record.h"

namespace qf {

void write_value(line_out& out, const Value& value) {
  value_encoder<console_format> enc(out, nullptr);
  encode_value(value, enc);
}

// Picks an ANSI escape for each named level: bold red, red, yellow, dim. Any other level gets an
// empty view, so it stays uncolored, though the reset after it is still written.
std::string_view level_color(std::string_view level) noexcept {
  if (level == "CRITICAL") return "\x1b[1;31m";
  if (level == "ERROR") return "\x1b[31m";
  if (level == "WARN") return "\x1b[33m";
  if (level == "DEBUG") return "\x1b[2m";
  return {};
}

void write_console_head(const record_texts& t, std::string_view level, const RedactionPolicy& policy, bool colors,
                        line_out& out) {
  write_plain(out, t.timestamp);
  out.push_back(' ');
  if (colors) out.append(level_color(level));
  out.push_back('[');
  write_padded_level(out, level);
  out.push_back(']');
  // The reset comes right after the closing bracket, so the message that follows is never colored.
  if (colors) out.append("\x1b[0m");
  out.push_back(' ');
  std::string scratch;
  write_plain(out, redact_named_text(fixed_key::message, t.message, policy, scratch));
}

void write_console_tail(const record_texts& t, const std::string* exception, const RedactionPolicy& policy,
                        line_out& out) {
  std::string scratch;
  if (t.stack) write_block(out, redact_named_text(fixed_key::stack, *t.stack, policy, scratch));
  // Unlike the stack, the exception text is written as given, without redaction.
  if (exception != nullptr) write_block(out, *exception);
}

void render_console_record(RecordParts&& parts, const RedactionPolicy& policy, bool colors, std::string& out) {
  render_console_tree(std::move(parts.fields), record_texts_of(parts), policy, colors, out);
}

std::string render_console_record(RecordParts&& parts, const RedactionPolicy& policy, bool colors) {
  std::string out;
  // Reserves 128 bytes up front, so a short line needs no regrowth while it is built.
  out.reserve(128);
  render_console_record(std::move(parts), policy, colors, out);
  return out;
}

}  // namespace qf
