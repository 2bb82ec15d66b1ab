/*
 * Renders a JSON record from its parts and prepares the fixed members' text. make_fixed_members
 * fills two pieces with keys and redacted values: a head of logger, level and severity ending on
 * the bare timestamp key, and a middle of service ending on the bare message key.
 */
#include "core/render/json_record.h"

#include "core/render/record.h"

namespace qf {

void write_named_json_text(fixed_key name, std::string_view text, const RedactionPolicy& policy, line_out& out) {
  std::string scratch;
  write_json_string(redact_named_text(name, text, policy, scratch), out);
}

void make_fixed_members(const record_texts& t, const RedactionPolicy& policy, fixed_members& f) {
  std::string level;
  // Normalized once and shared by every member the lambda writes.
  append_normalized_level(t.level, level);
  // Written as the renderer writes them (each member after a comma), the head's first comma cut.
  auto write = [&](std::string& text, std::initializer_list<fixed_key> keys, std::optional<fixed_key> last_key) {
    text.clear();
    line_out out(text);
    for (const fixed_key k : keys) {
      write_json_key(',', fixed_record_keys[static_cast<std::size_t>(k)], out);
      write_fixed_json_value(k, t, level, policy, out);
    }
    // Only the key with its colon: the head ends in `,"timestamp":`, so its value must be appended
    // after it.
    if (last_key) write_json_key(',', fixed_record_keys[static_cast<std::size_t>(*last_key)], out);
  };
  write(f.head, {fixed_key::logger, fixed_key::level, fixed_key::severity}, fixed_key::timestamp);
  f.head.erase(0, 1);
  write(f.middle, {fixed_key::service}, fixed_key::message);
}

result<void> render_json_record(RecordParts&& parts, const RedactionPolicy& policy, std::string& out) {
  return render_json_tree(std::move(parts.fields), record_texts_of(parts), policy, out);
}

result<std::string> render_json_record(RecordParts&& parts, const RedactionPolicy& policy) {
  std::string out;
  out.reserve(128);
  if (auto r = render_json_record(std::move(parts), policy, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace qf
