/*
 * Checks the level helpers: `normalize_level` maps alias names to canonical upper-case ones and
 * upper-cases anything else; `syslog_severity` maps canonical names to syslog numbers;
 * `level_number` maps names to numeric levels.
 */
#include "core/levels.h"

#include <gtest/gtest.h>

namespace {

TEST(Levels, NormalizeLevel) {
  // Surrounding spaces are not trimmed, so " info" misses the INFO alias and is only upper-cased.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Warning", "WARN"},
      {"TRACE", "DEBUG"},
      {"success", "INFO"},
      {"Fatal", "CRITICAL"},
      {"exception", "ERROR"},
      {"notice", "NOTICE"},
      {" info", " INFO"},
      {"", ""},
      {"d\xc3\xa9j\xc3\xa0", "D\xc3\xa9J\xc3\xa0"},  // non-ASCII bytes kept as they are
  };
  for (auto [in, want] : cases) EXPECT_EQ(qf::normalize_level(in), want) << "input: '" << in << "'";
}

TEST(Levels, SyslogSeverity) {
  // Only exact canonical names match, so "WARNING", "warn" and "" all fall back to 6.
  const std::pair<std::string_view, unsigned> cases[] = {
      {"CRITICAL", 2}, {"ERROR", 3}, {"WARN", 4}, {"INFO", 6}, {"DEBUG", 7}, {"WARNING", 6}, {"warn", 6}, {"", 6},
  };
  for (auto [in, want] : cases) EXPECT_EQ(qf::syslog_severity(in), want) << "input: '" << in << "'";
}

TEST(Levels, LevelNumber) {
  EXPECT_EQ(qf::level_number("INFO"), 20);
  EXPECT_EQ(qf::level_number("Exception"), 40);
  EXPECT_EQ(qf::level_number("trace"), 5);
  // Unknown names and names with padding give no number, while case variants and aliases such as
  // "Exception" do.
  EXPECT_EQ(qf::level_number("notice"), std::nullopt);
  EXPECT_EQ(qf::level_number("info "), std::nullopt);
}

}  // namespace
