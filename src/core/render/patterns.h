// Value patterns: regular expressions applied in order to every string, to the decimal text of
// every integer and to every map key of a record; each match becomes the expanded replacement text.
// Split from the rest of redaction the way RE2 keeps one pattern apart from a set of them: one
// compiled pattern and its match loop, the ordered set of one configuration, and the replacement
// templates ($1, $name, ${name}, $$).
//
// Patterns are compiled once per configuration by the linear-time engine (RE2), or, only where the
// configuration allows it and only for patterns RE2 refuses (look-around, back-references), by the
// bounded backtracking engine (PCRE2 in UTF mode, at most 1,000,000 match steps per search). A
// backtracking search that fails turns the whole value into "[REDACTED]"; nothing is raised.
//
// Thread-safety: `CompiledPattern` and `CompiledPatterns` are immutable after construction and are
// shared by any number of rendering threads without a lock (each search takes its own scratch
// space). Failures are reported by value (`errc::invalid_value` with the engine's message) and only
// at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qf {

// Value of every sensitive key; default replacement of value patterns; whole-value result of a
// failed backtracking search.
inline constexpr std::string_view redacted_text = "[REDACTED]";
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

// Every non-overlapping match, left to right, replaced by the expanded `replacement` ($1, $name,
// ${1}, ${name}, $$; a missing group expands to nothing). After an empty match the search resumes
// one code point further on, and an empty match right at the end of the previous match is skipped.
// nullopt: no match (the text is unchanged). A failed backtracking search gives "[REDACTED]".
std::optional<std::string> apply_pattern(const CompiledPattern& pattern, std::string_view text,
                                         std::string_view replacement);
// Each pattern in order on the previous one's output; nullopt when no step changed the text.
std::optional<std::string> apply_patterns(const CompiledPatterns& patterns, std::string_view text);

// Whether `s` is an optional minus sign and one or more ASCII digits: the integer texts the value
// patterns see.
inline bool is_integer_text(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A new id, unique in the process, from the one sequence that configurations and compiled pattern
// sets share, so that the two never meet in a cache keyed by id.
std::uint64_t next_policy_id() noexcept;

}  // namespace qf
