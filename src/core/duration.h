// Seconds as the core's durations: one conversion for every timeout, stall bound and period.
#pragma once

#include <chrono>
#include <optional>

namespace qf {

// A bound on the time a flush, close or stop may wait without progress; none = forever.
using stall_bound = std::optional<std::chrono::nanoseconds>;

// `seconds` (finite, 0 <= seconds < 2^64) as nanoseconds: exactly, rounded to the nearest
// nanosecond with ties to even, saturating at the largest duration. Below 2^-31 s it is 0.
std::chrono::nanoseconds nanoseconds_from_seconds(double seconds) noexcept;

// A caller's wait bound in seconds: NaN and negatives are 0, 2^64 s and beyond (infinity
// included) the largest duration, which every deadline computation treats as no limit.
std::chrono::nanoseconds wait_bound_from_seconds(double seconds) noexcept;

// The moment `bound` after `start` (a negative bound counts as 0), or none when that is past the
// clock's range: such a bound is no limit at all.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point start,
                                                                    std::chrono::nanoseconds bound) noexcept;

}  // namespace qf
