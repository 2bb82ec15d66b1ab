/*
 * Builds a RuntimeConfig, returning the first pattern compile error before storing anything else;
 * the sensitive keys are either an owned custom set or a pointer to the process default.
 */
#include "core/config.h"

namespace qf {

result<RuntimeConfig> RuntimeConfig::make(options o) {
  RuntimeConfig c;
  c.id_ = next_policy_id();
  auto patterns = compile_patterns(o.patterns, o.replacement, o.allow_backtracking);
  if (!patterns) return std::unexpected(std::move(patterns.error()));
  c.patterns_ = std::move(*patterns);
  c.service_ = std::move(o.service);
  if (o.sensitive_keys) {
    c.sensitive_keys_.emplace(std::move(*o.sensitive_keys));
  } else {
    c.default_keys_ = &default_sensitive_key_set();
  }
  c.console_ = o.console;
  c.colors_ = o.colors;
  c.blocking_ = o.blocking;
  // Must come after the branch above, which picks the key set it reads.
  c.sensitive_fixed_keys_ = sensitive_fixed_keys(c.sensitive_keys_ ? *c.sensitive_keys_ : *c.default_keys_);
  return c;
}

}  // namespace qf
