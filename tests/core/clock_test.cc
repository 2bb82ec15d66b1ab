/*
 * Tests for the clock helpers: turning epoch seconds into UTC text, the per-thread cache of the
 * seconds prefix, and reading the current time. timestamp_from_epoch is checked against a
 * hand-written table of edge cases, against std::chrono's civil calendar over its whole range, and
 * under a non-UTC TZ. The cache tests run on a fresh std::async thread so that the per-thread
 * format counter starts at zero.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <format>
#include <future>
#include <limits>
#include <random>
#include <regex>
#include <thread>

namespace qf {
namespace {

// Each case names itself in its failure message. A null text means the call must return nothing.
TEST(FromEpoch, Table) {
  struct Case {
    const char* name;
    double seconds;
    const char* text;  // null: nothing
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rounding rows trace as follows: 1.9999996 s is 1999999.6 µs, which rounds up and carries
  // into second 2; 1.9999994 s rounds down to .999999; and -0.0000001 s rounds to the epoch itself
  // rather than into 1969.
  const Case cases[] = {
      {"epoch", 0.0, "1970-01-01T00:00:00.000000Z"},
      {"negative zero", -0.0, "1970-01-01T00:00:00.000000Z"},
      {"quarter before epoch", -0.25, "1969-12-31T23:59:59.750000Z"},
      {"one and a half", 1.5, "1970-01-01T00:00:01.500000Z"},
      {"leap day 2000", 951782400.0, "2000-02-29T00:00:00.000000Z"},
      {"end of 1999", 946684799.0, "1999-12-31T23:59:59.000000Z"},
      {"2024 with micros", 1714564800.000001, "2024-05-01T12:00:00.000001Z"},
      {"before 1900", -2208988801.0, "1899-12-31T23:59:59.000000Z"},
      {"first second", -62135596800.0, "0001-01-01T00:00:00.000000Z"},
      {"before the first second", -62135596801.0, nullptr},
      {"last second", 253402300799.0, "9999-12-31T23:59:59.000000Z"},
      {"year 10000", 253402300800.0, nullptr},
      {"carry into next second", 1.9999996, "1970-01-01T00:00:02.000000Z"},
      {"carry below the epoch", -0.0000001, "1970-01-01T00:00:00.000000Z"},
      {"no carry just below", 1.9999994, "1970-01-01T00:00:01.999999Z"},
      // 2^-7 s is 7812.5 us exactly and 3 * 2^-7 s is 23437.5 us: ties go to the even neighbour.
      {"tie rounds down to even", 0.0078125, "1970-01-01T00:00:00.007812Z"},
      {"tie rounds up to even", 0.0234375, "1970-01-01T00:00:00.023438Z"},
      {"nan", std::nan(""), nullptr},
      {"infinity", inf, nullptr},
      {"-infinity", -inf, nullptr},
  };
  for (const Case& c : cases) {
    const auto got = timestamp_from_epoch(c.seconds);
    if (c.text == nullptr) {
      // value_or("") lets an unexpected result be printed without throwing.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.text) << c.name;
    }
  }
}

// The calendar arithmetic against the standard library's civil calendar over the whole range.
TEST(FromEpoch, CalendarMatchesChrono) {
  // The seed is random on each run and printed with any failure, so a failing draw can be
  // replayed.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  // The bounds are the first and last seconds that the table accepts, 0001-01-01 and 9999-12-31.
  std::uniform_int_distribution<std::int64_t> second(-62135596800, 253402300799);
  for (int i = 0; i < 100000; ++i) {
    const std::int64_t s = second(rng);
    const std::chrono::sys_seconds tp{std::chrono::seconds{s}};
    // Whole seconds only, so the expected fraction is always .000000.
    const std::string expected = std::format("{:%Y-%m-%dT%H:%M:%S}.000000Z", tp);
    ASSERT_EQ(timestamp_from_epoch(static_cast<double>(s)).value_or(""), expected) << s << " seed " << seed;
  }
}

TEST(FromEpoch, IndependentOfTimeZone) {
  // TZ is saved and restored below, so the later tests see the zone they started with.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // A zone that is not a whole-hour offset from UTC, so local-time arithmetic would visibly change
  // the result.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(timestamp_from_epoch(0.0).value_or(""), "1970-01-01T00:00:00.000000Z");
  const std::string now(current_timestamp_text().view());
  EXPECT_EQ(now.back(), 'Z');
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(CachedTimestamp, FormatsPrefixOncePerSecond) {
  // A fresh thread, so the counter starts at zero whatever ran before.
  auto result = std::async(std::launch::async, [] {
    std::vector<std::string> out;
    std::vector<std::uint64_t> formats;
    // Takes the counter after each call, so the test can see which calls formatted a fresh prefix.
    auto take = [&](clock_reading r) {
      out.push_back(cached_timestamp(r));
      formats.push_back(prefix_formats_on_this_thread());
    };
    take({1714564800, 0});
    // 999999999 ns stays in the same second, so the prefix is reused.
    take({1714564800, 999'999'999});
    take({1714564801, 1'999});
    // A second that was formatted earlier is formatted again once a later one was seen, so the
    // cache keeps only the last second.
    take({1714564800, 500'000'000});  // clock stepped back
    // Second -1 with 750000000 ns is 0.75 s after the start of that second, which gives
    // 23:59:59.750000 on the day before the epoch.
    take({-1, 750'000'000});
    return std::pair(out, formats);
  });
  // A bound on the wait keeps a hung thread from stalling the whole test run.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [out, formats] = result.get();
  EXPECT_EQ(out[0], "2024-05-01T12:00:00.000000Z");
  // The fraction is truncated to microseconds, so 999999999 ns never rounds into the next second.
  EXPECT_EQ(out[1], "2024-05-01T12:00:00.999999Z");  // truncated, never rounded up
  EXPECT_EQ(out[2], "2024-05-01T12:00:01.000001Z");
  EXPECT_EQ(out[3], "2024-05-01T12:00:00.500000Z");
  EXPECT_EQ(out[4], "1969-12-31T23:59:59.750000Z");
  // The counter advances only when the second changes: 1 and 1 for the first two readings, then 2,
  // 3 and 4.
  EXPECT_EQ(formats, (std::vector<std::uint64_t>{1, 1, 2, 3, 4}));
}

TEST(CurrentTimestamp, FormAndCache) {
  auto result = std::async(std::launch::async, [] {
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
    for (int i = 0; i < 1000; ++i) {
      // The readings bracket the call. The prefix is compared only when both readings fall in the
      // same second, because a tick between them makes the expected second unknown.
      const clock_reading before = read_wall_clock();
      const std::string t(current_timestamp_text().view());
      const clock_reading after = read_wall_clock();
      if (!std::regex_match(t, form)) return "bad form: " + t;
      // Within one second the prefix equals the one formatted for that second.
      if (before.seconds == after.seconds) {
        const std::string expected = timestamp_from_epoch(static_cast<double>(before.seconds)).value();
        // The first 19 characters are the date and time down to the second.
        if (t.substr(0, 19) != expected.substr(0, 19)) return "wrong prefix: " + t + " vs " + expected;
      }
    }
    // 1000 calls span at most a few seconds: far fewer formats than calls.
    if (prefix_formats_on_this_thread() > 10) return std::string("prefix formatted too often");
    // An empty string means success. Each failure returns its reason, because assertions inside
    // the async thread would not reach the test.
    return std::string();
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(result.get(), "");
}

}  // namespace
}  // namespace qf
