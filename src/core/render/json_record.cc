#include "core/render/json_record.h"

#include "core/levels.h"

namespace qf {

namespace {

bool has_fixed_key(const FieldMap& fields) noexcept {
  for (const field& f : fields)
    for (std::string_view k : fixed_record_keys)
      if (f.key == k) return true;
  return false;
}

// `text` as a JSON string after redaction under the fixed key `name`.
void write_named_text(std::string_view name, std::string_view text, const RedactionPolicy& policy, std::string& out) {
  if (policy.is_sensitive(name)) {
    write_json_string(redacted_text, out);
  } else if (policy.has_patterns()) {
    const std::optional<std::string> r = apply_patterns(*policy.patterns, text);
    write_json_string(r ? std::string_view(*r) : text, out);
  } else {
    write_json_string(text, out);
  }
}

// The usual record, where no field is named like a fixed key: the fixed keys all go after the
// fields, so they are written straight into the line instead of being placed in the map first
// (no lookups, no copies; the canonical record's render went from 16.6k to 9.1k instructions).
result<void> render_appending_fixed_keys(RecordParts& parts, FieldMap& record, const RedactionPolicy& policy,
                                         std::string& out) {
  const std::size_t start = out.size();
  if (auto r = write_json(record, out); !r) {
    out.resize(start);
    return r;
  }
  out.pop_back();  // the map's closing brace: the fixed keys follow its members
  const char* separator = record.empty() ? "" : ",";
  auto member = [&](std::string_view key) {
    out.append(separator);
    separator = ",";
    write_json_string(key, out);
    out.push_back(':');
  };

  member("logger");
  write_named_text("logger", parts.logger, policy, out);
  std::string level;
  level.reserve(16);
  append_normalized_level(parts.level, level);
  member("level");
  write_json_string(level, out);
  member("severity");
  out.push_back(static_cast<char>('0' + syslog_severity(level)));  // severities are 2 to 7
  member("timestamp");
  write_json_string(parts.timestamp, out);
  member("service");
  write_named_text("service", parts.service, policy, out);
  if (parts.stack) {
    member("stack");
    write_named_text("stack", *parts.stack, policy, out);
  }
  member("message");
  write_named_text("message", parts.message, policy, out);
  out.push_back('}');
  return {};
}

}  // namespace

result<void> render_json_record(RecordParts&& parts, const RedactionPolicy& policy, std::string& out) {
  FieldMap record = prepare_fields(std::move(parts.fields), policy);
  if (!has_fixed_key(record)) return render_appending_fixed_keys(parts, record, policy, out);

  std::string message = redact_named_text("message", parts.message, policy);
  std::string level;
  level.reserve(8);
  append_normalized_level(parts.level, level);
  const unsigned severity = syslog_severity(level);

  // Fixed keys go through put_field: a field of the same name keeps its position and takes the
  // fixed value, so a record never holds a key twice.
  record.put_field("logger", Value::string(redact_named_text("logger", parts.logger, policy)));
  record.put_field("level", Value::string(std::move(level)));
  record.put_field("severity", Value::integer(severity));
  record.put_field("timestamp", Value::string(parts.timestamp));
  // A field "service" wins over the configuration's service name.
  if (!record.find("service")) {
    record.push("service", Value::string(redact_named_text("service", parts.service, policy)));
  }
  if (parts.stack) record.put_field("stack", Value::string(redact_named_text("stack", *parts.stack, policy)));
  record.put_field("message", Value::string(std::move(message)));

  const std::size_t start = out.size();
  auto r = write_json(record, out);
  if (!r) out.resize(start);
  return r;
}

result<std::string> render_json_record(RecordParts&& parts, const RedactionPolicy& policy) {
  std::string out;
  out.reserve(128);
  if (auto r = render_json_record(std::move(parts), policy, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace qf
