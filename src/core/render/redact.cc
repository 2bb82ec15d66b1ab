/*
 * Applies a redaction policy to value trees and to the fixed record texts. Sensitive keys replace
 * a whole value with "[REDACTED]", then value patterns rewrite strings, integer texts and map
 * keys. RedactionPolicy answers lookups from a prepared key set when it has one, else by matching
 * the raw list; the default list's set and fixed-key bits are built once for the process.
 * redact_value and prepare_fields run the key walk before the pattern walk, so the patterns see
 * "[REDACTED]" rather than the secret it replaced.
 */
#include "core/render/redact.h"

#include <array>
#include <charconv>

namespace qf {

// ---- the policy ------------------------------------------------------------------------------

unsigned sensitive_fixed_keys(const sensitive_key_set& keys) {
  // Bit k stands for fixed_record_keys[k], the same shift is_sensitive(fixed_key) reads back.
  unsigned bits = 0;
  for (std::size_t k = 0; k < std::size(fixed_record_keys); ++k)
    if (keys.contains(fixed_record_keys[k])) bits |= 1u << k;
  return bits;
}

RedactionPolicy::RedactionPolicy(std::optional<std::span<const std::string>> custom_keys,
                                 const CompiledPatterns* patterns)
    : custom_keys_(custom_keys), patterns_(patterns) {
  // A custom list, even an empty one, leaves key_set_ null and the fixed-key bits unset, so every
  // lookup goes through is_sensitive_unprepared.
  if (custom_keys_) return;
  // The default list, and which fixed keys it names, are prepared once for the process.
  static const unsigned default_fixed_keys = sensitive_fixed_keys(default_sensitive_key_set());
  key_set_ = &default_sensitive_key_set();
  sensitive_fixed_keys_ = default_fixed_keys;
}

bool RedactionPolicy::is_sensitive_unprepared(std::string_view key) const {
  if (!custom_keys_) return default_sensitive_key_set().contains(key);
  return is_sensitive_key(key, *custom_keys_);
}

namespace {

// Declared ahead because the map walk and the value walk recurse into each other.
template <class Sensitive>
void redact_map_keys(FieldMap& map, const Sensitive& sensitive);

template <class Sensitive>
void redact_value_keys(Value& value, const Sensitive& sensitive) {
  if (value.is(Value::kind::Map)) {
    redact_map_keys(value.as_map(), sensitive);
  } else if (value.is(Value::kind::List)) {
    for (Value& v : value.as_list()) redact_value_keys(v, sensitive);
  }
}

template <class Sensitive>
void redact_map_keys(FieldMap& map, const Sensitive& sensitive) {
  for (field& f : map) {
    // The old value is dropped without a descent, so nested entries under a sensitive key are
    // never visited.
    if (sensitive(f.key)) {
      f.value = Value::string(redacted_text);
    } else {
      redact_value_keys(f.value, sensitive);
    }
  }
}

}  // namespace

void redact_keys(Value& value, std::span<const std::string> keys) {
  redact_value_keys(value, [keys](std::string_view k) { return is_sensitive_key(k, keys); });
}

// ---- value patterns over a tree --------------------------------------------------------------

namespace {

void redact_map_patterns(FieldMap& map, const CompiledPatterns& patterns);

// An integer's decimal text through the patterns; a changed one becomes a string.
void redact_number_text(Value& value, std::string_view digits, const CompiledPatterns& patterns) {
  if (auto r = apply_patterns(patterns, digits)) value = Value::string(std::move(*r));
}

void redact_tree_patterns(Value& value, const CompiledPatterns& patterns) {
  switch (value.type()) {
    case Value::kind::Str:
      if (auto r = apply_patterns(patterns, value.as_str())) value.as_str() = std::move(*r);
      break;
    case Value::kind::Int: {
      std::array<char, 24> buf;
      const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value.as_int());
      redact_number_text(value, std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())), patterns);
      break;
    }
    case Value::kind::BigInt:
      // The view stays valid: the value is replaced only after the patterns are done with it.
      if (is_integer_text(value.as_big_int().text)) redact_number_text(value, value.as_big_int().text, patterns);
      break;
    case Value::kind::List:
      for (Value& v : value.as_list()) redact_tree_patterns(v, patterns);
      break;
    case Value::kind::Map: redact_map_patterns(value.as_map(), patterns); break;
    case Value::kind::Null:
    case Value::kind::Bool:
    case Value::kind::Float: break;
  }
}

void redact_map_patterns(FieldMap& map, const CompiledPatterns& patterns) {
  bool keys_changed = false;
  for (field& f : map) {
    if (auto r = apply_patterns(patterns, f.key)) {
      f.key = std::move(*r);
      keys_changed = true;
    }
    redact_tree_patterns(f.value, patterns);
  }
  // Two keys rewritten alike must not render twice: first position, last value.
  if (keys_changed) map.collapse_duplicates();
}

}  // namespace

void redact_value_patterns(Value& value, const CompiledPatterns& patterns) {
  // With no patterns the tree is not walked at all, so integers stay integers.
  if (!patterns.empty()) redact_tree_patterns(value, patterns);
}

void redact_value(Value& value, const RedactionPolicy& policy) {
  redact_value_keys(value, [&policy](std::string_view k) { return policy.is_sensitive(k); });
  if (policy.has_patterns()) redact_tree_patterns(value, *policy.patterns());
}

FieldMap prepare_fields(FieldMap fields, const RedactionPolicy& policy) {
  // Only top-level marker entries are dropped; a nested one is left in place.
  std::erase_if(fields.entries(), [](const field& f) { return f.key == marker_key; });
  redact_map_keys(fields, [&policy](std::string_view k) { return policy.is_sensitive(k); });
  // Keys are checked for sensitivity before the patterns rewrite them, so a key that a pattern
  // turns into a sensitive name keeps its value.
  if (policy.has_patterns()) redact_map_patterns(fields, *policy.patterns());
  return fields;
}

std::string_view redact_named_text(fixed_key name, std::string_view text, const RedactionPolicy& policy,
                                   std::string& scratch) {
  // A sensitive name returns the constant without running the patterns over it.
  if (policy.is_sensitive(name)) return redacted_text;
  if (const CompiledPatterns* patterns = policy.patterns()) {
    if (auto r = apply_patterns(*patterns, text)) {
      // The view points into scratch and stays valid only until the caller reuses scratch.
      scratch = std::move(*r);
      return scratch;
    }
  }
  // Unchanged text comes back as the caller's own view, and scratch is left untouched.
  return text;
}

}  // namespace qf
