// Decimal digits of integers, two at a time from a table in static storage: std::to_chars (GCC's
// libstdc++) builds its table of digit pairs on the stack on every call, about 50 instructions a
// number, and every record writes a few numbers.
#pragma once

#include <cstdint>
#include <cstring>

namespace qf {

inline constexpr char digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of `v` at `out` (at most 20 bytes) and returns their end.
inline char* write_decimal(char* out, std::uint64_t v) noexcept {
  char tmp[20];
  char* p = tmp + sizeof tmp;
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, digit_pairs + v % 100 * 2, 2);
    v /= 100;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, digit_pairs + v * 2, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const auto n = static_cast<std::size_t>(tmp + sizeof tmp - p);
  std::memcpy(out, p, n);
  return out + n;
}

// The same for a signed `v` (at most 21 bytes).
inline char* write_decimal(char* out, std::int64_t v) noexcept {
  if (v >= 0) return write_decimal(out, static_cast<std::uint64_t>(v));
  *out = '-';
  return write_decimal(out + 1, std::uint64_t{0} - static_cast<std::uint64_t>(v));
}

}  // namespace qf
