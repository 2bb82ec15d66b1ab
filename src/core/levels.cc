/*
 * Resolves level text ASCII case-insensitively against two fixed tables: level_table gives the
 * numbers, and a local table maps each method name to its canonical name. normalize_level wraps
 * append_normalized_level, whose canonical output is the input syslog_severity expects.
 */
#include "core/levels.h"

namespace qf {
namespace {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The second argument must already be lower-case, since only `a` is folded.
bool equal_ascii_nocase(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}

struct canonical_entry {
  std::string_view method;
  std::string_view canonical;
};

constexpr std::array<canonical_entry, 10> canonical_names{{
    {"trace", "DEBUG"},
    {"debug", "DEBUG"},
    {"info", "INFO"},
    {"success", "INFO"},
    {"warning", "WARN"},
    {"warn", "WARN"},
    {"error", "ERROR"},
    {"exception", "ERROR"},
    {"critical", "CRITICAL"},
    {"fatal", "CRITICAL"},
}};

}  // namespace

std::optional<std::uint8_t> level_number(std::string_view name) noexcept {
  for (const auto& e : level_table)
    if (equal_ascii_nocase(name, e.method)) return e.number;
  return std::nullopt;
}

// Unknown text falls back to upper-casing its ASCII letters, so "Notice" becomes "NOTICE".
void append_normalized_level(std::string_view level, std::string& out) {
  for (const auto& e : canonical_names) {
    if (equal_ascii_nocase(level, e.method)) {
      out.append(e.canonical);
      return;
    }
  }
  for (char c : level) out.push_back(ascii_upper(c));
}

std::string normalize_level(std::string_view level) {
  std::string out;
  // Eight bytes fit the longest canonical name, "CRITICAL", so a known level never reallocates.
  out.reserve(level.size() < 8 ? 8 : level.size());
  append_normalized_level(level, out);
  return out;
}

// The comparison is exact, so lower-case "warn" falls through to 6, not 4.
unsigned syslog_severity(std::string_view canonical) noexcept {
  if (canonical == "CRITICAL") return 2;
  if (canonical == "ERROR") return 3;
  if (canonical == "WARN") return 4;
  if (canonical == "INFO") return 6;
  if (canonical == "DEBUG") return 7;
  return 6;
}

}  // namespace qf
