// The immutable policy of one logging configuration: its service, its output (JSON or console,
// colored or not), whether a full queue makes the producer wait, and its redaction prepared once
// (compiled value patterns, the prepared sensitive-key set and which fixed keys it names). Shared
// by every thread that logs through it; made by a factory that returns the first pattern error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/render/redact.h"

namespace qf {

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

}  // namespace qf
