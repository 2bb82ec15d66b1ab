// Screens a text for bytes that need care before it is copied as it stands: whether every byte lies
// in a range and is none of a few others. Sixteen bytes at a time with SSE2 (part of x86-64); the
// tail is read as a whole block when that block ends inside the same 4 KiB page, the bytes past the
// text masked off, so nothing outside a mapped page is read. Such reads may pass the end of the
// text's allocation, which AddressSanitizer and ThreadSanitizer would report; they never decide
// anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qf {

#if defined(__SSE2__)
// One bit per byte of `v` that is outside [Lo, Hi] or one of `Avoid`.
template <unsigned char Lo, unsigned char Hi, char... Avoid>
inline unsigned block_misses(__m128i v) noexcept {
  const __m128i inside = _mm_cmpeq_epi8(
      _mm_min_epu8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(Lo))), _mm_set1_epi8(static_cast<char>(Hi))), v);
  __m128i avoided = _mm_setzero_si128();
  ((avoided = _mm_or_si128(avoided, _mm_cmpeq_epi8(v, _mm_set1_epi8(Avoid)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(avoided, inside))) ^ 0xffffu;
}

// For a text of 1 to 15 bytes whose 16-byte block ends inside the same 4 KiB page: that block in
// `block` (the bytes past the text are whatever follows it), and true when every byte of the text
// is within [Lo, Hi] and none of `Avoid`. False for any other text, which takes the long way.
template <unsigned char Lo, unsigned char Hi, char... Avoid>
[[gnu::no_sanitize("address", "thread")]] inline bool short_block_within(std::string_view text,
                                                                         __m128i& block) noexcept {
  const std::size_t n = text.size();
  const char* p = text.data();
  if (n - 1 >= 15 || (reinterpret_cast<std::uintptr_t>(p) & 4095) > 4096 - 16) return false;
  // The block reaches past the text, by design: the compiler is not told which object it points
  // into, so it does not warn about a literal's bounds.
  __asm__("" : "+r"(p));
  block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return (block_misses<Lo, Hi, Avoid...>(block) & ((1u << n) - 1)) == 0;
}

// Writes '"', the block of a short text (short_block_within) and '"' at `o`, which has room for 18
// bytes, and returns the end of the text's `n` bytes and quotes; the block's bytes past the text
// are written over next.
inline char* put_quoted_block(char* o, __m128i block, std::size_t n) noexcept {
  o[0] = '"';
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 1), block);
  o[n + 1] = '"';
  return o + n + 2;
}
#endif

// True when every byte of `text` is within [Lo, Hi] and none of `Avoid`.
template <unsigned char Lo, unsigned char Hi, char... Avoid>
[[gnu::no_sanitize("address", "thread")]] inline bool bytes_within(std::string_view text) noexcept {
#if defined(__SSE2__)
  auto misses = [](__m128i v) noexcept { return block_misses<Lo, Hi, Avoid...>(v); };
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 16; p += 16, n -= 16)
    if (misses(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) return false;
  if (n == 0) return true;
  if ((reinterpret_cast<std::uintptr_t>(p) & 4095) <= 4096 - 16)
    return (misses(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) & ((1u << n) - 1)) == 0;
  if (text.size() >= 16)  // the last sixteen bytes of the text, some of them screened already
    return misses(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + text.size() - 16))) == 0;
  text = {p, n};
#endif
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < Lo || b > Hi || ((c == Avoid) || ...)) return false;
  }
  return true;
}

// Copies `src` (at least 16 bytes) to `dst` sixteen bytes at a time, and returns whether every
// byte was ASCII. Without SSE2, false: the caller takes its general way.
inline bool copy_if_ascii(char* dst, std::string_view src) noexcept {
#if defined(__SSE2__)
  const char* const p = src.data();
  const std::size_t n = src.size();
  __m128i seen = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    seen = _mm_or_si128(seen, v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
  if (i < n) {  // the last sixteen bytes, some copied already
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    seen = _mm_or_si128(seen, v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), v);
  }
  return _mm_movemask_epi8(seen) == 0;
#else
  (void)dst;
  (void)src;
  return false;
#endif
}

// Whether two texts are equal: up to 16 bytes as two overlapping words from each, without a call
// (the short names a record repeats: its logger, level, service).
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto two_words = [&]<class Word>(Word) {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), sizeof(Word));
    std::memcpy(&a1, a.data() + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b0, b.data(), sizeof(Word));
    std::memcpy(&b1, b.data() + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  };
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8) return two_words(std::uint64_t{});
  if (n >= 4) return two_words(std::uint32_t{});
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace qf
