// The layout of one record, JSON or console, written once over any source of fields.
//
// A field source is an ordered list of distinct top-level entries:
//
//   std::size_t size() const;
//   std::string_view key(std::size_t i) const;
//   template <class Encoder> void encode(std::size_t i, Encoder& e);  // the value through `e`
//   Value or const Value& resolve(std::size_t i, const RedactionPolicy* policy);  // the value as a tree,
//       redacted under `policy` when one is given (the console's "exception" block needs to know
//       whether the redacted value is a string)
//   void pass_over(std::size_t i);  // a value the line does not show (redacted, or a field that a
//       fixed text replaces or hides): a source that converts lazily converts it all the same, so
//       whatever its conversion runs happens on every route
//
//   static constexpr bool redacts_inline;  // see below
//
// A source may also hand back runs of fields it rendered before (`has_runs` below): an entry for
// which is_run(i) holds stands for several fields and has no key; run_text(i) is their text as the
// layout's own format writes them (render_json_run, render_console_run), written as it stands.
// Every loop over a source's entries asks is_run(i) before it reads key(i).
//
// The owned field map is one source (`map_fields`, already prepared: marker dropped, redacted);
// the binding's merge of the Python sources is the other, redacted inline as it is written. A
// source that `redacts_inline` has the renderer drop the marker key and redact each field as it
// writes it; such a source guarantees that the value patterns leave every key unchanged.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "core/levels.h"
#include "core/render/encoder.h"
#include "core/render/json_record.h"

namespace qf {

// The members a JSON record writes after its fields when no field is named like a fixed key and
// there is no stack: `head` from "logger" to the timestamp's key, `middle` from the timestamp's end
// to the message's key. They depend only on the policy, the logger and the level, so a caller that
// renders many records with the same ones makes them once (make_fixed_members) and passes them.
struct fixed_members {
  std::string head;    // "logger":...,"level":...,"severity":N,"timestamp":
  std::string middle;  // ,"service":...,"message":
};

// The record's own texts; views the caller keeps alive for the call.
struct record_texts {
  std::string_view logger;
  std::string_view level;  // as the caller wrote it
  std::string_view service;
  std::string_view message;
  std::string_view timestamp;
  std::optional<std::string_view> stack;
  const fixed_members* fixed = nullptr;  // made for this policy, logger and level, when the caller has them
};

// Whether a source can hand back rendered runs.
template <class Fields>
concept has_runs = requires(const Fields& f, std::size_t i) {
  { f.is_run(i) } -> std::same_as<bool>;
  { f.run_text(i) } -> std::same_as<std::string_view>;
};

// Whether the layouts write a field named `key` as it is, as a member among the others: the fixed
// keys, the marker key and "exception" are placed, dropped or shown by rules of their own.
inline bool plain_member_key(std::string_view key) noexcept {
  return key != marker_key && key != "exception" && !fixed_key_of(key);
}

// The value of field `i` after its key: "[REDACTED]" when the key is sensitive, else the value.
template <class Fields, class Encoder>
void write_field_value(Fields& fields, std::size_t i, std::string_view key, Encoder& enc) {
  if (enc.sensitive(key)) {
    enc.string(redacted_text);
    fields.pass_over(i);
  } else {
    fields.encode(i, enc);
  }
}

// One field as a JSON record's member, after `separator` ('\0' for none).
template <class Fields, class Encoder>
void write_json_member(Fields& fields, std::size_t i, std::string_view key, char separator, Encoder& enc,
                       line_out& out) {
  write_json_key(separator, key, out);
  write_field_value(fields, i, key, enc);
}

// One field as a console line shows it: "  key=value".
template <class Fields, class Encoder>
void write_console_field(Fields& fields, std::size_t i, std::string_view key, Encoder& enc, line_out& out) {
  out.append("  ");
  write_key(out, key, false);
  out.push_back('=');
  write_field_value(fields, i, key, enc);
}

// Fields [begin, end) of a source that redacts inline, as a run: the members a JSON record writes
// for them, without a leading separator, or the console line's fields. Every key must be a
// plain_member_key and no value may fail to write (no integer outside 64 bits).
template <class Fields>
void render_json_run(Fields& fields, std::size_t begin, std::size_t end, const RedactionPolicy& policy,
                     std::string& text) {
  line_out out(text);
  value_encoder<json_format> enc(out, &policy);
  for (std::size_t i = begin; i < end; ++i)
    write_json_member(fields, i, fields.key(i), i == begin ? '\0' : ',', enc, out);
}
template <class Fields>
void render_console_run(Fields& fields, std::size_t begin, std::size_t end, const RedactionPolicy& policy,
                        std::string& text) {
  line_out out(text);
  value_encoder<console_format> enc(out, &policy);
  for (std::size_t i = begin; i < end; ++i) write_console_field(fields, i, fields.key(i), enc, out);
}

inline record_texts record_texts_of(const RecordParts& p) noexcept {
  return {p.logger, p.level, p.service, p.message, p.timestamp, p.stack};
}

// A prepared field map as a field source.
class map_fields {
 public:
  static constexpr bool redacts_inline = false;  // prepared: redacted already
  explicit map_fields(const FieldMap& map) noexcept : map_(map) {}
  std::size_t size() const noexcept { return map_.size(); }
  std::string_view key(std::size_t i) const noexcept { return map_[i].key; }
  template <class Encoder>
  void encode(std::size_t i, Encoder& e) const {
    encode_value(map_[i].value, e);
  }
  const Value& resolve(std::size_t i, const RedactionPolicy*) const noexcept { return map_[i].value; }
  void pass_over(std::size_t) const noexcept {}  // converted already

 private:
  const FieldMap& map_;
};

// `text` under the fixed key `name`: "[REDACTED]" when the name is sensitive, else the patterns.
void write_named_json_text(fixed_key name, std::string_view text, const RedactionPolicy& policy, line_out& out);

// The value of fixed key `k` as a JSON record writes it; `level` is the normalized level.
inline void write_fixed_json_value(fixed_key k, const record_texts& t, std::string_view level,
                                   const RedactionPolicy& policy, line_out& out) {
  switch (k) {
    case fixed_key::logger: write_named_json_text(k, t.logger, policy, out); break;
    case fixed_key::level: write_json_string(level, out); break;
    case fixed_key::severity: out.push_back(static_cast<char>('0' + syslog_severity(level))); break;  // 2 to 7
    case fixed_key::timestamp: write_json_string(t.timestamp, out); break;
    case fixed_key::service: write_named_json_text(k, t.service, policy, out); break;
    case fixed_key::stack: write_named_json_text(k, *t.stack, policy, out); break;
    case fixed_key::message: write_named_json_text(k, t.message, policy, out); break;
  }
}

// Makes `f` for the logger, level and service of `t` under `policy`, reusing its capacity.
void make_fixed_members(const record_texts& t, const RedactionPolicy& policy, fixed_members& f);

// Appends the JSON line. A field named like a fixed key other than "service" takes the fixed value
// where it stands; a field "service" keeps its own value and the configured one is not written;
// the fixed keys no field named follow the fields in their fixed order.
template <class Fields>
result<void> render_json_fields(Fields& fields, const record_texts& t, const RedactionPolicy& policy,
                                std::string& line) {
  constexpr bool redact_fields = Fields::redacts_inline;
  const std::size_t start = line.size();
  line_out out(line);
  std::string level;  // the usual levels fit the string's inline room; made when first needed
  auto normalized_level = [&]() -> std::string_view {
    if (level.empty()) append_normalized_level(t.level, level);
    return level;
  };
  value_encoder<json_format> enc(out, redact_fields ? &policy : nullptr);

  unsigned written = 0;  // bits of the fixed keys written so far
  std::size_t members = 0;
  auto write_fixed = [&](fixed_key k) {
    write_json_key(members++ == 0 ? '{' : ',', fixed_record_keys[static_cast<std::size_t>(k)], out);
    write_fixed_json_value(k, t, normalized_level(), policy, out);
    written |= 1u << static_cast<unsigned>(k);
  };

  for (std::size_t i = 0, n = fields.size(); i < n; ++i) {
    if constexpr (has_runs<Fields>) {
      if (fields.is_run(i)) {
        out.push_back(members++ == 0 ? '{' : ',');
        out.append(fields.run_text(i));
        continue;
      }
    }
    const std::string_view key = fields.key(i);
    if (redact_fields && key == marker_key) {
      fields.pass_over(i);
      continue;
    }
    if (const std::optional<fixed_key> k = fixed_key_of(key)) {
      if (*k == fixed_key::service) {
        written |= 1u << static_cast<unsigned>(fixed_key::service);  // keeps its own value
      } else if (*k != fixed_key::stack || t.stack) {
        write_fixed(*k);
        fields.pass_over(i);
        continue;
      }
    }
    write_json_member(fields, i, key, members++ == 0 ? '{' : ',', enc, out);
  }
  if (t.fixed != nullptr && written == 0 && !t.stack) {
    out.push_back(members == 0 ? '{' : ',');
    out.append(t.fixed->head);
    write_json_string(t.timestamp, out);
    out.append(t.fixed->middle);
    write_named_json_text(fixed_key::message, t.message, policy, out);
  } else {
    for (const fixed_key k : {fixed_key::logger, fixed_key::level, fixed_key::severity, fixed_key::timestamp,
                              fixed_key::service, fixed_key::stack, fixed_key::message}) {
      if (written >> static_cast<unsigned>(k) & 1) continue;
      if (k == fixed_key::stack && !t.stack) continue;
      write_fixed(k);
    }
  }
  out.push_back('}');
  if (enc.failed()) {
    out.truncate(start);
    return std::unexpected(enc.take_error());
  }
  return {};
}

// Keys the console line never shows as fields: the record's own texts are shown elsewhere.
inline bool console_hidden_key(std::string_view key) noexcept {
  const std::optional<fixed_key> k = fixed_key_of(key);
  return k && *k != fixed_key::service && *k != fixed_key::stack;
}

// Timestamp, bracketed level and message, shared by every console line.
void write_console_head(const record_texts& t, std::string_view level, const RedactionPolicy& policy, bool colors,
                        line_out& out);
// The stack block and the exception block that close a console line.
void write_console_tail(const record_texts& t, const std::string* exception, const RedactionPolicy& policy,
                        line_out& out);

// Appends the console line: the head, each shown field as `  key=value`, then the stack and an
// "exception" field whose redacted value is a string as indented blocks.
template <class Fields>
void render_console_fields(Fields& fields, const record_texts& t, const RedactionPolicy& policy, bool colors,
                           std::string& line) {
  constexpr bool redact_fields = Fields::redacts_inline;
  std::string level;  // the usual levels fit the string's inline room
  append_normalized_level(t.level, level);
  line_out out(line);
  write_console_head(t, level, policy, colors, out);
  value_encoder<console_format> enc(out, redact_fields ? &policy : nullptr);

  std::string redacted_exception;
  const std::string* exception = nullptr;
  for (std::size_t i = 0, n = fields.size(); i < n; ++i) {
    if constexpr (has_runs<Fields>) {
      if (fields.is_run(i)) {
        out.append(fields.run_text(i));
        continue;
      }
    }
    const std::string_view key = fields.key(i);
    if ((redact_fields && key == marker_key) || console_hidden_key(key) || (t.stack && key == "stack")) {
      fields.pass_over(i);
      continue;
    }
    if (key == "exception") {
      if (enc.sensitive(key)) {
        const auto r = policy.has_patterns() ? apply_patterns(*policy.patterns(), redacted_text) : std::nullopt;
        redacted_exception = r ? *r : std::string(redacted_text);
        exception = &redacted_exception;
        fields.pass_over(i);
        continue;
      }
      const Value& v = fields.resolve(i, enc.policy());  // may be a temporary: kept by copy
      if (v.is(Value::kind::Str)) {
        redacted_exception = v.as_str();
        exception = &redacted_exception;
        continue;
      }
      out.append("  ");
      write_key(out, key, false);
      out.push_back('=');
      const RedactionPolicy* p = enc.set_policy(nullptr);
      encode_value(v, enc);
      enc.set_policy(p);
      continue;
    }
    write_console_field(fields, i, key, enc, out);
  }
  write_console_tail(t, exception, policy, out);
}

// The tree path: the owned fields prepared (marker dropped, redacted), then laid out.
inline result<void> render_json_tree(FieldMap fields, const record_texts& t, const RedactionPolicy& policy,
                                     std::string& out) {
  const FieldMap record = prepare_fields(std::move(fields), policy);
  map_fields source(record);
  return render_json_fields(source, t, policy, out);
}
inline void render_console_tree(FieldMap fields, const record_texts& t, const RedactionPolicy& policy, bool colors,
                                std::string& out) {
  const FieldMap record = prepare_fields(std::move(fields), policy);
  map_fields source(record);
  render_console_fields(source, t, policy, colors, out);
}

}  // namespace qf
