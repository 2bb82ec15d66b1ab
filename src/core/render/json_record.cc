#include "core/render/json_record.h"

#include "core/render/record.h"

namespace qf {

void write_named_json_text(fixed_key name, std::string_view text, const RedactionPolicy& policy, std::string& out) {
  std::string scratch;
  write_json_string(redact_named_text(name, text, policy, scratch), out);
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
