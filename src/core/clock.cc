#include "core/clock.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/decimal.h"

namespace qf {
namespace {

constexpr double first_second = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double end_second = 253402300800.0;    // 10000-01-01T00:00:00Z

void put2(char* p, unsigned v) noexcept {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Writes YYYY-MM-DDTHH:MM:SS (19 bytes) for a Unix second. Civil-from-days arithmetic on the
// proleptic Gregorian calendar: no locale, no time zone.
void format_prefix(std::int64_t seconds, char* out) noexcept {
  std::int64_t days = seconds / 86400;
  std::int64_t sod = seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  days += 719468;  // shift the epoch to 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const auto year = static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
  const auto hms = static_cast<unsigned>(sod);

  put2(out, (year / 100) % 100);
  put2(out + 2, year % 100);
  out[4] = '-';
  put2(out + 5, month);
  out[7] = '-';
  put2(out + 8, day);
  out[10] = 'T';
  put2(out + 11, hms / 3600);
  out[13] = ':';
  put2(out + 14, hms / 60 % 60);
  out[16] = ':';
  put2(out + 17, hms % 60);
}

// prefix + "." + six digits + "Z".
void assemble(const char* prefix, std::uint32_t micros, char* p) noexcept {
  std::memcpy(p, prefix, timestamp_prefix_length);
  p[19] = '.';
  // Two digits at a time: every record writes these six.
  std::memcpy(p + 20, digit_pairs + micros / 10000 * 2, 2);
  std::memcpy(p + 22, digit_pairs + micros / 100 % 100 * 2, 2);
  std::memcpy(p + 24, digit_pairs + micros % 100 * 2, 2);
  p[26] = 'Z';
}

// One per thread; plain data, so it needs no constructor or destructor at thread start and exit.
struct timestamp_cache {
  std::int64_t second = INT64_MIN;  // no real second equals it, so the first request formats
  char prefix[timestamp_prefix_length] = {};
  std::uint64_t formats = 0;
};
thread_local timestamp_cache cache;

}  // namespace

clock_reading read_wall_clock() noexcept {
  // The seconds and nanoseconds as the system gives them, where system_clock::now() joins them
  // into one count that has to be divided again.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

namespace {

timestamp_text cached_text(clock_reading now) noexcept {
  timestamp_cache& c = cache;
  // Plain inequality: a clock stepping backwards refreshes the prefix too.
  if (c.second != now.seconds) {
    format_prefix(now.seconds, c.prefix);
    c.second = now.seconds;
    ++c.formats;
  }
  timestamp_text t;
  assemble(c.prefix, now.nanoseconds / 1000, t.chars);
  return t;
}

}  // namespace

std::string cached_timestamp(clock_reading now) { return std::string(cached_text(now).view()); }

timestamp_text current_timestamp_text() noexcept { return cached_text(read_wall_clock()); }

std::uint64_t prefix_formats_on_this_thread() noexcept { return cache.formats; }

std::optional<std::string> timestamp_from_epoch(double t) {
  if (auto text = timestamp_text_from_epoch(t)) return std::string(text->view());
  return std::nullopt;
}

std::optional<timestamp_text> timestamp_text_from_epoch(double t) noexcept {
  if (std::isnan(t) || t < first_second || t >= end_second) return std::nullopt;
  double whole = std::floor(t);
  // The fraction is exact; the scaling rounds to nearest, ties to even (the default mode).
  double micro = std::nearbyint((t - whole) * 1e6);
  if (micro >= 1e6) {
    micro = 0;
    whole += 1;
  }
  if (whole >= end_second) return std::nullopt;
  char prefix[timestamp_prefix_length];
  format_prefix(static_cast<std::int64_t>(whole), prefix);
  timestamp_text text;
  assemble(prefix, static_cast<std::uint32_t>(micro), text.chars);
  return text;
}

}  // namespace qf
