#include "core/render/json_record.h"

#include "core/levels.h"

namespace qf {

result<void> render_json_record(RecordParts&& parts, const RedactionPolicy& policy, std::string& out) {
  std::string message = redact_named_text("message", parts.message, policy);
  FieldMap record = prepare_fields(std::move(parts.fields), policy);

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

  return write_json(record, out);
}

result<std::string> render_json_record(RecordParts&& parts, const RedactionPolicy& policy) {
  std::string out;
  out.reserve(128);
  if (auto r = render_json_record(std::move(parts), policy, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace qf
