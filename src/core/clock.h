// Record timestamps: the one text form YYYY-MM-DDTHH:MM:SS.ffffffZ, always UTC and 27 characters
// long (the local time zone and TZ play no part).
//
// `current_timestamp_text` reads the wall clock and keeps, per thread, the formatted date-and-seconds
// prefix of the last second it saw, so the calendar work happens at most once per second per
// thread; no lock is taken and no data is shared between threads. `timestamp_from_epoch` is
// stateless. Neither reports an error: an epoch value that cannot be represented gives nothing and
// the caller uses the current time instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

inline constexpr std::size_t timestamp_length = 27;
inline constexpr std::size_t timestamp_prefix_length = 19;  // up to and including the seconds

// A timestamp's text in place, for the hot path (no allocation).
struct timestamp_text {
  char chars[timestamp_length];
  std::string_view view() const noexcept { return {chars, timestamp_length}; }
};

// The timestamp text of the current wall-clock time.
timestamp_text current_timestamp_text() noexcept;
// timestamp_from_epoch in place.
std::optional<timestamp_text> timestamp_text_from_epoch(double seconds) noexcept;

// The timestamp text of `seconds` since 1970-01-01T00:00:00Z (fractions included; floor to the
// second, microseconds rounded to nearest with ties to even, carrying into the next second).
// Nothing for NaN, before 0001-01-01T00:00:00Z, or from 10000-01-01T00:00:00Z on.
std::optional<std::string> timestamp_from_epoch(double seconds);

// The wall-clock reading behind `current_timestamp_text`, and the cached assembly from such a reading
// (exposed so the cache and the microsecond truncation can be checked with chosen instants).
struct clock_reading {
  std::int64_t seconds;       // since the Unix epoch, negative before 1970
  std::uint32_t nanoseconds;  // 0 to 999,999,999
};
clock_reading read_wall_clock() noexcept;
std::string cached_timestamp(clock_reading now);

// How many times this thread's cache has formatted a prefix (for tests of the once-per-second rule).
std::uint64_t prefix_formats_on_this_thread() noexcept;

}  // namespace qf
