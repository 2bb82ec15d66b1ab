// Redaction: keeps secrets out of rendered lines. Two independent mechanisms, both applied inside
// every render before encoding: sensitive keys (sensitive_keys.h) and value patterns (patterns.h).
// This unit holds the policy one render applies and the walks that apply it to a value tree.
//
// Thread-safety: a policy is a view over immutable parts, shared freely. The walks change only the
// one value tree they are given. Nothing here fails.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/render/fixed_keys.h"
#include "core/render/patterns.h"
#include "core/render/sensitive_keys.h"
#include "core/value.h"

namespace qf {

// Top-level field key the renderers drop.
inline constexpr std::string_view marker_key = "_quillframe_redacted";

// What one render redacts: the sensitive keys in force and the value patterns. A view: the caller
// keeps the key list and the patterns alive. Complete once constructed, never changed after; a
// configuration's policy also carries the prepared key set of its list and which fixed record keys
// are sensitive, so the two always agree with the list.
class RedactionPolicy {
 public:
  // The default list, no value patterns.
  RedactionPolicy() noexcept = default;
  // A custom list when one is given (even empty: it replaces the default list), else the default
  // list; null `patterns`: none.
  RedactionPolicy(std::optional<std::span<const std::string>> custom_keys, const CompiledPatterns* patterns);

  std::span<const std::string> keys() const noexcept { return custom_keys_ ? *custom_keys_ : default_sensitive_keys(); }
  // The value patterns; null when there are none.
  const CompiledPatterns* patterns() const noexcept { return has_patterns() ? patterns_ : nullptr; }
  bool has_patterns() const noexcept { return patterns_ != nullptr && !patterns_->empty(); }
  bool is_sensitive(std::string_view key) const {
    if (key_set_ != nullptr) return key_set_->contains(key);
    return is_sensitive_unprepared(key);
  }
  bool is_sensitive(fixed_key k) const {
    if (sensitive_fixed_keys_) return *sensitive_fixed_keys_ >> static_cast<unsigned>(k) & 1;
    return is_sensitive(fixed_record_keys[static_cast<std::size_t>(k)]);
  }

 private:
  friend class RuntimeConfig;
  bool is_sensitive_unprepared(std::string_view key) const;

  // A policy whose key set and fixed-key bits were prepared in advance.
  RedactionPolicy(std::optional<std::span<const std::string>> custom_keys, const CompiledPatterns* patterns,
                  const sensitive_key_set* key_set, unsigned sensitive_fixed_keys) noexcept
      : custom_keys_(custom_keys),
        patterns_(patterns),
        key_set_(key_set),
        sensitive_fixed_keys_(sensitive_fixed_keys) {}

  std::optional<std::span<const std::string>> custom_keys_;
  const CompiledPatterns* patterns_ = nullptr;
  const sensitive_key_set* key_set_ = nullptr;    // the prepared form of keys(), when there is one
  std::optional<unsigned> sensitive_fixed_keys_;  // bit per fixed_key, when worked out in advance
};

// Which fixed record keys `keys` names, a bit per fixed_key.
unsigned sensitive_fixed_keys(const sensitive_key_set& keys);

// ---- the walks over a value tree -----------------------------------------------------------------

// Replaces the value of every sensitive map entry, at any depth, by "[REDACTED]" without looking
// inside the old value.
void redact_keys(Value& value, std::span<const std::string> keys);

// Both mechanisms on one value, as a record's field value gets them: sensitive keys at every depth
// of it, then the value patterns.
void redact_value(Value& value, const RedactionPolicy& policy);

// Strings, integers (a changed integer becomes a string), digit-only big-integer texts and map keys
// (maps whose keys changed are collapsed: first position, last value). Floats, booleans and null
// are never touched.
void redact_value_patterns(Value& value, const CompiledPatterns& patterns);

// The record's fields made ready to render: top-level marker keys dropped, sensitive keys redacted
// at every depth, then the value patterns applied.
FieldMap prepare_fields(FieldMap fields, const RedactionPolicy& policy);

// The text a fixed record key ("logger", "message", ...) renders: "[REDACTED]" when `name` is
// sensitive, else `text` after the value patterns (kept in `scratch` when they change it).
std::string_view redact_named_text(fixed_key name, std::string_view text, const RedactionPolicy& policy,
                                   std::string& scratch);

}  // namespace qf
