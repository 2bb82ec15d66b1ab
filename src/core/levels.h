// The level vocabulary: the fixed table of level method names and numbers, the canonical level
// names records carry, and their syslog severities. Constant data and pure functions; safe on any
// thread, and none of them can fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

struct level_entry {
  std::string_view method;  // lower-case ASCII method name
  std::uint8_t number;      // numeric level as in Python's logging
};

// Display order; for each number the first entry is the canonical method, later ones are aliases.
inline constexpr std::array<level_entry, 10> level_table{{
    {"trace", 5},
    {"debug", 10},
    {"info", 20},
    {"success", 20},
    {"warning", 30},
    {"warn", 30},
    {"error", 40},
    {"exception", 40},
    {"critical", 50},
    {"fatal", 50},
}};

// The number of a method name, compared ASCII case-insensitively with no trimming.
std::optional<std::uint8_t> level_number(std::string_view name) noexcept;

// The canonical name ("DEBUG", "INFO", "WARN", "ERROR", "CRITICAL") of any level text; an unknown
// text comes back with its ASCII letters upper-cased.
std::string normalize_level(std::string_view level);

// Appends normalize_level(level) to `out` (the renderers' allocation-free form).
void append_normalized_level(std::string_view level, std::string& out);

// Syslog severity of a canonical name (exact, case-sensitive); 6 for any other text.
unsigned syslog_severity(std::string_view canonical) noexcept;

}  // namespace qf
