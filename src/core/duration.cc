/*
 * Converts double seconds into exact nanosecond durations and into steady-clock deadlines that
 * cannot overflow. wait_bound_from_seconds clamps a caller's bound and then calls
 * nanoseconds_from_seconds. deadline_after turns the result into a time point, or none when it
 * lies past the clock's range.
 */
#include "core/duration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qf {

std::chrono::nanoseconds nanoseconds_from_seconds(double seconds) noexcept {
  if (seconds < 0x1p-31) return std::chrono::nanoseconds{0};
  // seconds = mantissa * 2^shift exactly; scale by 10^9 in 128 bits, then round half to even.
  int exp = 0;
  const double frac = std::frexp(seconds, &exp);
  // frexp gives frac in [0.5, 1), so this integer has exactly 53 significant bits and loses
  // nothing.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  const int shift = exp - 53;  // -83 ... 11 in the accepted range
  unsigned __int128 ns = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
  if (shift >= 0) {
    ns <<= shift;
  } else {
    const int k = -shift;
    // rem holds the bits the shift drops; comparing them with half rounds to nearest, ties to
    // even. For example, with k=1 and ns=3, rem=1 equals half, ns becomes 1 (odd), then rounds up
    // to 2.
    const unsigned __int128 rem = ns & ((static_cast<unsigned __int128>(1) << k) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
    ns >>= k;
    if (rem > half || (rem == half && (ns & 1) != 0)) ++ns;
  }
  constexpr auto most = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds{static_cast<std::int64_t>(ns < most ? ns : most)};
}

std::chrono::nanoseconds wait_bound_from_seconds(double seconds) noexcept {
  if (std::isnan(seconds) || seconds <= 0) return std::chrono::nanoseconds{0};
  if (seconds >= 0x1p64) return std::chrono::nanoseconds::max();
  return nanoseconds_from_seconds(seconds);
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point start,
                                                                    std::chrono::nanoseconds bound) noexcept {
  using clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<clock::duration>(std::max(bound, std::chrono::nanoseconds::zero()));
  // Checking the remaining headroom before adding keeps start + step from overflowing the time
  // point.
  if (step > clock::time_point::max() - start) return std::nullopt;
  return start + step;
}

}  // namespace qf
