// Redaction: keeps secrets out of rendered lines. Two independent mechanisms, both applied inside
// every render before encoding:
//
//  - sensitive keys: a map entry whose key equals an entry of the key list (case-insensitively) has
//    its whole value replaced by "[REDACTED]", at any depth;
//  - value patterns: regular expressions applied in order to every string, to the decimal text of
//    every integer and to every map key; each match becomes the expanded replacement text.
//
// Patterns are compiled once per configuration by the linear-time engine (RE2), or, only where the
// configuration allows it and only for patterns RE2 refuses (look-around, back-references), by the
// bounded backtracking engine (PCRE2 in UTF mode, at most 1,000,000 match steps per search). A
// backtracking search that fails turns the whole value into "[REDACTED]"; nothing is raised.
//
// Thread-safety: `CompiledPattern` and `CompiledPatterns` are immutable after construction and are
// shared by any number of rendering threads without a lock (each search takes its own scratch
// space). The walks change only the one value tree they are given. Failures are reported by value
// (`errc::invalid_value` with the engine's message) and only at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_screen.h"
#include "core/error.h"
#include "core/render/fixed_keys.h"
#include "core/value.h"

namespace qf {

// Value of every sensitive key; default replacement of value patterns; whole-value result of a
// failed backtracking search.
inline constexpr std::string_view redacted_text = "[REDACTED]";
// Top-level field key the renderers drop.
inline constexpr std::string_view marker_key = "_quillframe_redacted";

// The 14 default sensitive keys, in their fixed order (lower-case ASCII). Lives for the process.
std::span<const std::string> default_sensitive_keys() noexcept;

// One compiled value pattern, from either engine. Cheap to copy (shared, immutable state).
class CompiledPattern {
 public:
  enum class engine : std::uint8_t {
    linear,        // RE2: linear matching time
    backtracking,  // PCRE2: look-around and back-references, bounded by the step limit
  };

  engine kind() const noexcept;
  // Capture groups, group 0 (the whole match) not counted.
  std::size_t group_count() const noexcept;
  // Index of a named group, or -1.
  int group_index(std::string_view name) const noexcept;

  struct impl;
  explicit CompiledPattern(std::shared_ptr<const impl> p) noexcept : impl_(std::move(p)) {}
  const impl& state() const noexcept { return *impl_; }

 private:
  std::shared_ptr<const impl> impl_;
};

// Step limit of one backtracking search.
inline constexpr std::uint32_t backtracking_match_limit = 1'000'000;

// RE2 with default options; when it refuses and `allow_backtracking`, PCRE2 (UTF mode). The error
// is the engine's own text: RE2's syntax report, "Compiled regex exceeds size limit of N bytes."
// for a program past RE2's memory budget, or PCRE2's report when PCRE2 was tried last. Both refuse
// \C (one byte, which could split a character): RE2 with "invalid escape sequence: \C".
result<CompiledPattern> compile_pattern(std::string_view text, bool allow_backtracking);
// RE2 only.
result<CompiledPattern> compile_linear_only(std::string_view text);

// The ordered value patterns of one configuration and their replacement template ("[REDACTED]"
// unless configured). Default-constructed: no patterns. Cheap to copy (shared, immutable state).
class CompiledPatterns {
 public:
  CompiledPatterns() noexcept;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const CompiledPattern& operator[](std::size_t i) const noexcept;
  const std::string& replacement() const noexcept;
  // Unique in the process to one compilation (copies share it), for caches of what patterns
  // render alike; 0 for no patterns.
  std::uint64_t id() const noexcept;

  struct impl;
  explicit CompiledPatterns(std::shared_ptr<const impl> p) noexcept;
  const impl& state() const noexcept { return *impl_; }

 private:
  std::shared_ptr<const impl> impl_;
  std::size_t size_ = 0;  // impl_'s pattern count, asked once per string written
};

// Compiles `texts` in order with compile_pattern; the first failure is returned. A missing
// replacement means "[REDACTED]".
result<CompiledPatterns> compile_patterns(std::span<const std::string> texts,
                                          std::optional<std::string_view> replacement, bool allow_backtracking);
// The same with compile_linear_only (the per-call patterns of the standalone renderers).
result<CompiledPatterns> compile_patterns_linear_only(std::span<const std::string> texts,
                                                      std::optional<std::string_view> replacement);

// A sensitive-key list prepared once for matching: the all-ASCII entries folded and indexed by
// length, so an ASCII key is compared only with the entries of its own length, without allocating.
// Gives the same answers as is_sensitive_key over the same list. Immutable; shared freely.
class sensitive_key_set {
 public:
  explicit sensitive_key_set(std::vector<std::string> keys);
  bool contains(std::string_view key) const {
    // Lower-casing keeps an ASCII first byte, and an ASCII key's length: where every entry is
    // ASCII, most keys are ruled out by that byte, or by it and the length, here, without a call.
    if (!has_non_ascii_ && !key.empty()) {
      const auto c = static_cast<unsigned char>(key[0]);
      const unsigned first = c >= 'A' && c <= 'Z' ? c + 32u : c;
      if (first < 0x80) {
        if (!(first_letters_[first >> 6] >> (first & 63) & 1)) return false;
        const std::size_t h = shape_of(key.size(), first);
        if (!(shapes_[h >> 6] >> (h & 63) & 1) && bytes_within<0, 0x7f>(key)) return false;
      }
    }
    return contains_screened(key);
  }
  std::span<const std::string> keys() const noexcept { return keys_; }

 private:
  static constexpr std::size_t short_length = 32;
  // Hash of a key's length and folded first byte, for the screen of the ASCII entries.
  static constexpr std::size_t shape_of(std::size_t length, unsigned first) noexcept {
    return (length * 37 + first) & 255;
  }

  // contains() for a key its first byte did not rule out.
  bool contains_screened(std::string_view key) const;

  std::vector<std::string> keys_;          // as given
  std::vector<std::string> ascii_folded_;  // the all-ASCII entries, lower-cased, by length
  // Entries of length n < short_length are ascii_folded_[first_of_length_[n], first_of_length_[n+1]).
  std::array<std::uint16_t, short_length + 1> first_of_length_{};
  std::array<std::uint64_t, 2> first_letters_{};  // folded first bytes of the ASCII entries
  std::array<std::uint64_t, 4> shapes_{};         // (length, folded first byte) of them, hashed
  bool has_non_ascii_ = false;                    // some entry needs full Unicode lower-casing
};

// The default list, prepared once.
const sensitive_key_set& default_sensitive_key_set();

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

// The immutable policy of one logging configuration, shared by every thread that logs through it.
class RuntimeConfig {
 public:
  struct options {
    std::string service;                                     // the "service" of every JSON record
    std::optional<std::vector<std::string>> sensitive_keys;  // absent: default list; empty: none
    std::vector<std::string> patterns;                       // value patterns, in order
    std::optional<std::string> replacement;                  // absent: "[REDACTED]"
    bool allow_backtracking = false;                         // PCRE2 where RE2 refuses a pattern
    bool console = false;                                    // console lines instead of JSON lines
    bool colors = false;                                     // console lines carry terminal colors
    bool blocking = true;                                    // a full queue makes the producer wait
  };
  // The finished configuration, or the first pattern's compile error.
  static result<RuntimeConfig> make(options o);

  const std::string& service() const noexcept { return service_; }
  const CompiledPatterns& patterns() const noexcept { return patterns_; }
  bool console() const noexcept { return console_; }
  bool colors() const noexcept { return colors_; }
  bool blocking() const noexcept { return blocking_; }
  RedactionPolicy policy() const noexcept {
    return {sensitive_keys_ ? std::optional(sensitive_keys_->keys()) : std::nullopt, &patterns_,
            sensitive_keys_ ? &*sensitive_keys_ : default_keys_, sensitive_fixed_keys_};
  }
  // Unique in the process (never reused), for caches of what a configuration renders alike.
  std::uint64_t id() const noexcept { return id_; }

 private:
  RuntimeConfig() = default;

  std::string service_;
  std::optional<sensitive_key_set> sensitive_keys_;
  const sensitive_key_set* default_keys_ = nullptr;  // the process's default set, when the keys are not custom
  CompiledPatterns patterns_;
  bool console_ = false;
  bool colors_ = false;
  bool blocking_ = true;
  unsigned sensitive_fixed_keys_ = 0;  // worked out once: which fixed keys the policy redacts
  std::uint64_t id_ = 0;
};

// ---- sensitive keys --------------------------------------------------------------------------

// Case-insensitive equality with some entry: ASCII letters folded when both sides are ASCII (no
// allocation), full Unicode lower-casing otherwise. No substring or separator matching.
bool is_sensitive_key(std::string_view key, std::span<const std::string> keys);

// Replaces the value of every sensitive map entry, at any depth, by "[REDACTED]" without looking
// inside the old value.
void redact_keys(Value& value, std::span<const std::string> keys);

// Whether `s` is an optional minus sign and one or more ASCII digits: the integer texts the value
// patterns see.
inline bool is_integer_text(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Both mechanisms on one value, as a record's field value gets them: sensitive keys at every depth
// of it, then the value patterns.
void redact_value(Value& value, const RedactionPolicy& policy);

// ---- value patterns --------------------------------------------------------------------------

// Every non-overlapping match, left to right, replaced by the expanded `replacement` ($1, $name,
// ${1}, ${name}, $$; a missing group expands to nothing). After an empty match the search resumes
// one code point further on, and an empty match right at the end of the previous match is skipped.
// nullopt: no match (the text is unchanged). A failed backtracking search gives "[REDACTED]".
std::optional<std::string> apply_pattern(const CompiledPattern& pattern, std::string_view text,
                                         std::string_view replacement);
// Each pattern in order on the previous one's output; nullopt when no step changed the text.
std::optional<std::string> apply_patterns(const CompiledPatterns& patterns, std::string_view text);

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
