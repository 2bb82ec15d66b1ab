/*
 * Lower-cases UTF-8 text one code point at a time. ASCII bytes are folded inline, ill-formed bytes
 * are copied as they are, and other characters go through the range table's simple mapping, with
 * U+0130 and capital sigma handled apart. For the sigma case, neighbouring characters are found by
 * walking backwards with previous_start and forwards with decode, and each is classified by binary
 * search over the sorted case-ignorable and cased ranges.
 */
#include "core/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/utf8.h"

namespace qf {
namespace {

struct lower_range {
  char32_t first;
  char32_t last;
  std::uint8_t stride;
  std::int32_t delta;
};

struct code_range {
  char32_t first;
  char32_t last;
};

#include "core/unicode_lower_table.inc"

constexpr char32_t capital_sigma = 0x3A3;
constexpr char32_t no_char = 0xFFFFFFFF;  // a byte that does not start a well-formed sequence

// Decodes the code point at `i`, setting `len`; ill-formed input yields no_char with length 1.
char32_t decode(std::string_view s, std::size_t i, std::size_t* len) noexcept {
  const decoded_char d = decode_utf8(s, i);
  *len = d.len == 0 ? 1 : d.len;
  return d.len == 0 ? no_char : d.cp;
}

// Start of the code point that ends just before `i` (i > 0).
std::size_t previous_start(std::string_view s, std::size_t i) noexcept {
  // Steps back over continuation bytes, at most four, to a lead byte. That start is kept only if
  // its sequence ends exactly at i: a 3-byte character at 2..4 gives 2 for i = 5. Otherwise the
  // byte just before i stands alone.
  std::size_t j = i - 1;
  const std::size_t floor = i >= 4 ? i - 4 : 0;
  while (j > floor && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  std::size_t len;
  if (decode(s, j, &len) != no_char && j + len == i) return j;
  return i - 1;
}

bool in_ranges(std::span<const code_range> ranges, char32_t cp) noexcept {
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), cp, [](char32_t c, const code_range& r) { return c < r.first; });
  return it != ranges.begin() && cp <= (it - 1)->last;
}

char32_t simple_lower(char32_t cp) noexcept {
  auto it = std::upper_bound(std::begin(lower_ranges), std::end(lower_ranges), cp,
                             [](char32_t c, const lower_range& r) { return c < r.first; });
  if (it == std::begin(lower_ranges)) return cp;
  const lower_range& r = *(it - 1);
  // Only code points a whole number of strides past the range's first are mapped: with stride 2,
  // first, first+2, ... take the delta and those between keep their value.
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
}

bool case_ignorable(char32_t cp) noexcept { return cp != no_char && in_ranges(case_ignorable_ranges, cp); }
// Only asked of characters that are not case-ignorable.
bool cased(char32_t cp) noexcept { return cp != no_char && in_ranges(cased_ranges, cp); }

// Final_Sigma: a cased letter before (past case-ignorable ones) and none after.
bool final_sigma(std::string_view s, std::size_t at, std::size_t len) noexcept {
  std::size_t i = at;
  char32_t before = no_char;
  // Skips case-ignorable characters backwards; reaching the start with only those leaves no_char,
  // which is not cased, so the sigma is not final.
  while (i > 0) {
    i = previous_start(s, i);
    std::size_t n;
    before = decode(s, i, &n);
    if (!case_ignorable(before)) break;
    before = no_char;
  }
  if (!cased(before)) return false;
  for (std::size_t j = at + len; j < s.size();) {
    std::size_t n;
    const char32_t after = decode(s, j, &n);
    if (!case_ignorable(after)) return !cased(after);
    j += n;
  }
  return true;
}

}  // namespace

void append_unicode_lower(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t cp = decode(text, i, &len);
    // The ill-formed byte is copied alone (decode gave length 1), so decoding resumes at the very
    // next byte.
    if (cp == no_char) {
      out.push_back(text[i]);
    } else if (cp == 0x130) {
      out.push_back('i');
      append_utf8(0x307, out);
    } else if (cp == capital_sigma) {
      append_utf8(final_sigma(text, i, len) ? 0x3C2 : 0x3C3, out);
    } else {
      append_utf8(simple_lower(cp), out);
    }
    i += len;
  }
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  append_unicode_lower(text, out);
  return out;
}

}  // namespace qf
