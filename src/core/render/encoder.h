// How a value looks, written once for both line formats and for every source of values.
//
// A source reports one value as a sequence of calls on a `value_encoder` (scalars, list and map
// brackets, items, keys); the encoder's `Format` decides the text of each piece. Two sources exist:
// the owned value tree (`encode_value` below) and, in the binding, a walk over the common Python
// types that never builds the tree. Whatever the source, a value renders through these rules only.
//
// Redaction inline: an encoder built with a policy checks each map key against the sensitive keys
// (its value is then written as "[REDACTED]" and the source skips it) and passes every string and
// every integer's decimal text through the value patterns (a changed integer is written as a
// string), exactly as the tree's redaction passes would have changed the tree. Map keys are written
// as given: the source guarantees the patterns leave them unchanged (a map whose keys they would
// rewrite must be redacted as a tree first, where rewritten keys collapse), and a tree that was
// already redacted is encoded without a policy.
//
// The only failure is a big-integer text that is not one JSON value (JSON format only); it is
// latched and the caller checks `failed()` once at the end.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.h"
#include "core/error.h"
#include "core/render/console_text.h"
#include "core/render/json_text.h"
#include "core/render/redact.h"
#include "core/value.h"

namespace qf {

// Compact JSON.
struct json_format {
  static constexpr std::string_view none = "null", yes = "true", no = "false", separator = ",";
  static void floating(line_out& out, double d) { write_json_double(d, out); }
  static void string(line_out& out, std::string_view s) { write_json_string(s, out); }
  static void key(line_out& out, std::string_view k) { write_json_key('\0', k, out); }
  // Number-as-text: written unquoted, so it must be exactly one JSON value.
  static result<void> big_integer(line_out& out, std::string_view text) {
    auto checked = check_json_value(text);
    if (!checked) return std::unexpected(std::move(checked.error()));
    out.append(*checked);
    return {};
  }
};

// Python-like console notation: None, True/False, quoted terminal-safe strings, [a, b], {k:v}.
struct console_format {
  static constexpr std::string_view none = "None", yes = "True", no = "False", separator = ", ";
  static void floating(line_out& out, double d) {
    if (std::isfinite(d)) {
      write_json_double(d, out);
    } else {
      out.append(none);
    }
  }
  static void string(line_out& out, std::string_view s) { write_quoted(out, s); }
  static void key(line_out& out, std::string_view k) {
    write_key(out, k, true);
    out.push_back(':');
  }
  static result<void> big_integer(line_out& out, std::string_view text) {
    out.append(text);
    return {};
  }
};

template <class Format>
class value_encoder {
 public:
  // `policy` null: write values as given (an already redacted tree).
  value_encoder(line_out& out, const RedactionPolicy* policy) noexcept : out_(out) { set_policy(policy); }

  const RedactionPolicy* policy() const noexcept { return policy_; }
  // Swaps the policy (null for an already redacted subtree); returns the previous one.
  const RedactionPolicy* set_policy(const RedactionPolicy* policy) noexcept {
    const RedactionPolicy* old = policy_;
    policy_ = policy;
    patterns_ = policy != nullptr ? policy->patterns() : nullptr;
    return old;
  }
  bool sensitive(std::string_view key) const { return policy_ != nullptr && policy_->is_sensitive(key); }

  void null() { out_.append(Format::none); }
  void boolean(bool b) { out_.append(b ? Format::yes : Format::no); }
  void integer(std::int64_t i) {
    char buf[24];
    const std::string_view digits(buf, static_cast<std::size_t>(write_decimal(buf, i) - buf));
    if (patterns_ != nullptr) {
      if (auto r = apply_patterns(*patterns_, digits)) return Format::string(out_, *r);
    }
    out_.append(digits);
  }
  // Non-finite floats are null values: the formats write them as such.
  void floating(double d) { Format::floating(out_, d); }
  // Inline without patterns: most values of most records.
  [[gnu::always_inline]] void string(std::string_view s) {
    if (patterns_ != nullptr) return patterned_string(s);
    Format::string(out_, s);
  }
  // Exact digits of an integer outside 64 bits (or, from a tree, any number-as-text).
  void big_integer(std::string_view text) {
    if (patterns_ != nullptr && is_integer_text(text)) {
      if (auto r = apply_patterns(*patterns_, text)) return Format::string(out_, *r);
    }
    if (auto r = Format::big_integer(out_, text); !r && !error_) error_ = std::move(r.error());
  }

  void begin_list() { out_.push_back('['); }
  void item(std::size_t index) {
    if (index != 0) out_.append(Format::separator);
  }
  void end_list() { out_.push_back(']'); }
  void begin_map() { out_.push_back('{'); }
  // What a source does after a map key: write the value, or pass it over because the key is
  // sensitive and "[REDACTED]" already stands in its place.
  enum class after_key : bool { write_value, value_redacted };
  // Writes the key of entry `index`, and for a sensitive key its "[REDACTED]" value.
  after_key key(std::size_t index, std::string_view k) {
    if (index != 0) out_.append(Format::separator);
    Format::key(out_, k);
    if (!sensitive(k)) return after_key::write_value;
    string(redacted_text);
    return after_key::value_redacted;
  }
  void end_map() { out_.push_back('}'); }

  bool failed() const noexcept { return error_.has_value(); }
  error take_error() { return std::move(*error_); }

 private:
  [[gnu::noinline]] void patterned_string(std::string_view s) {
    if (auto r = apply_patterns(*patterns_, s)) return Format::string(out_, *r);
    Format::string(out_, s);
  }

  line_out& out_;
  const RedactionPolicy* policy_ = nullptr;
  const CompiledPatterns* patterns_ = nullptr;
  std::optional<error> error_;
};

template <class Encoder>
void encode_value(const FieldMap& map, Encoder& e);

// The owned tree as a source.
template <class Encoder>
void encode_value(const Value& v, Encoder& e) {
  switch (v.type()) {
    case Value::kind::Null: return e.null();
    case Value::kind::Bool: return e.boolean(v.as_bool());
    case Value::kind::Int: return e.integer(v.as_int());
    case Value::kind::Float: return e.floating(v.as_float());
    case Value::kind::Str: return e.string(v.as_str());
    case Value::kind::BigInt: return e.big_integer(v.as_big_int().text);
    case Value::kind::List: {
      e.begin_list();
      std::size_t i = 0;
      for (const Value& item : v.as_list()) {
        e.item(i++);
        encode_value(item, e);
      }
      return e.end_list();
    }
    case Value::kind::Map: return encode_value(v.as_map(), e);
  }
}

template <class Encoder>
void encode_value(const FieldMap& map, Encoder& e) {
  e.begin_map();
  std::size_t i = 0;
  for (const field& f : map)
    if (e.key(i++, f.key) == Encoder::after_key::write_value) encode_value(f.value, e);
  e.end_map();
}

// A tree from a source that could not walk a value itself, encoded under the encoder's policy:
// redacted as a tree (keys, then patterns, collapsing rewritten keys) and written as it stands.
template <class Encoder>
void encode_redacted(Value&& v, Encoder& e) {
  if (e.policy() != nullptr) redact_value(v, *e.policy());
  const RedactionPolicy* policy = e.set_policy(nullptr);
  encode_value(v, e);
  e.set_policy(policy);
}

// ---- the owned tree as compact JSON ---------------------------------------------------------
// Fails only for a `BigInt` whose text is not exactly one JSON value (check_json_value's error).

// Appends the compact JSON text of `value` to `out`. On failure `out` is left as it was on entry
// (the partial output is discarded).
result<void> write_json(const Value& value, std::string& out);
// The same for a field map written as a JSON object (the record form the renderers build).
result<void> write_json(const FieldMap& map, std::string& out);
// The text alone, from a buffer that starts with room for 128 bytes.
result<std::string> encode_json(const Value& value);

}  // namespace qf
