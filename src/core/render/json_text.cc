#include "core/render/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/byte_screen.h"
#include "core/decimal.h"

namespace qf {

// ---- strings --------------------------------------------------------------------------------

namespace {

// Per-byte escape: 0 = copy, 'u' = \u00XX, otherwise the letter after the backslash.
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

namespace {

// True when some byte of the 8 is below 0x20, a double quote or a backslash. Exact for "some":
// the zero-byte tests can only misfire above a byte that really matches.
template <class Word>
bool word_needs_escape(Word w) noexcept {
  constexpr Word ones = static_cast<Word>(0x0101010101010101ull), highs = static_cast<Word>(0x8080808080808080ull);
  const Word quote = w ^ (ones * '"');
  const Word backslash = w ^ (ones * '\\');
  const Word control = (w - ones * 0x20) & ~w;
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | control) & highs;
}
bool block_needs_escape(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return word_needs_escape(w);
}

}  // namespace

namespace {

// Bytes that `text` takes once escaped, without the quotes.
std::size_t escaped_size(std::string_view text) noexcept {
  std::size_t size = text.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    while (end - p >= 8 && !block_needs_escape(p)) p += 8;
    if (p == end) return size;
    const char e = escape_table[static_cast<unsigned char>(*p++)];
    size += e == 0 ? 0 : (e == 'u' ? 5 : 1);
  }
}

}  // namespace

namespace {

#if defined(__SSE2__)
// Whether some byte of `text` needs an escape: a control character, a double quote or a backslash.
inline bool needs_escape(std::string_view text) noexcept { return !bytes_within<0x20, 0xff, '"', '\\'>(text); }
#else
// The same for four bytes.
bool block4_needs_escape(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return word_needs_escape(w);
}

// Whether some byte of `text` needs an escape: eight bytes at a time, the tail as the last eight
// bytes again; shorter text as two overlapping blocks of four, and only text under four bytes byte
// by byte.
inline bool needs_escape(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (text.size() < 8) {
    if (text.size() >= 4) return block4_needs_escape(p) || block4_needs_escape(end - 4);
    for (; p != end; ++p)
      if (escape_table[static_cast<unsigned char>(*p)] != 0) return true;
    return false;
  }
  for (; end - p > 8; p += 8)
    if (block_needs_escape(p)) return true;
  return block_needs_escape(end - 8);
}
#endif

// Copies `n` bytes; up to 16 without a call, as two overlapping moves of the widest word that
// fits (a record's keys and most of its values are that short).
inline void copy_text(char* dst, const char* src, std::size_t n) noexcept {
  auto two_moves = [&]<class Word>(Word) {
    Word head, tail;
    std::memcpy(&head, src, sizeof(Word));
    std::memcpy(&tail, src + n - sizeof(Word), sizeof(Word));
    std::memcpy(dst, &head, sizeof(Word));
    std::memcpy(dst + n - sizeof(Word), &tail, sizeof(Word));
  };
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    two_moves(std::uint64_t{});
  } else if (n >= 4) {
    two_moves(std::uint32_t{});
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// The escaping path, kept out of line so that the common one saves no registers for it.
[[gnu::noinline]] void write_escaped_json_string(std::string_view text, line_out& out) {
  static constexpr char hex[] = "0123456789abcdef";
  // The room is claimed up front and filled through a raw pointer, with no capacity check per
  // piece: the worst case when the buffer already has it, otherwise the exact size (so a reused
  // line buffer never grows for room it will not use). Canonical record: 3.4k -> 1.5k instructions.
  std::size_t room = text.size() * 6 + 2;
  if (room > out.available()) room = escaped_size(text) + 2;
  char* o = out.room(room);
  *o++ = '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  for (;;) {
    // Clean text is skipped eight bytes at a time: 4096 bytes with a quote every 64 went from
    // 1.2 to 2.1 GB/s (CPU time, value_bench).
    while (end - p >= 8 && !block_needs_escape(p)) p += 8;
    if (p == end) break;
    const char e = escape_table[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    std::memcpy(o, run, static_cast<std::size_t>(p - run));
    o += p - run;
    *o++ = '\\';
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      *o++ = 'u';
      *o++ = '0';
      *o++ = '0';
      *o++ = hex[c >> 4];
      *o++ = hex[c & 0xf];
    } else {
      *o++ = e;
    }
    run = ++p;
  }
  std::memcpy(o, run, static_cast<std::size_t>(end - run));
  o += end - run;
  *o++ = '"';
  out.commit(o);
}

#if defined(__SSE2__)
// Text of 16 to 32 bytes (a timestamp, an id) as two overlapping blocks, its first and its last
// sixteen bytes, each read inside the text; true when neither needs an escape.
inline bool two_blocks_clean(std::string_view text, __m128i& head, __m128i& tail) noexcept {
  const std::size_t n = text.size();
  if (n < 16 || n > 32) return false;
  head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
  tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + n - 16));
  return (block_misses<0x20, 0xff, '"', '\\'>(head) | block_misses<0x20, 0xff, '"', '\\'>(tail)) == 0;
}
// Stores them at `o`, the text's `n` bytes.
inline void store_two_blocks(char* o, std::size_t n, __m128i head, __m128i tail) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), head);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + n - 16), tail);
}
#endif

}  // namespace

void write_json_string_general(std::string_view text, line_out& out) {
#if defined(__SSE2__)
  if (__m128i head, tail; two_blocks_clean(text, head, tail)) {
    char* o = out.room(34);
    o[0] = '"';
    store_two_blocks(o + 1, text.size(), head, tail);
    o[text.size() + 1] = '"';
    return out.commit(o + text.size() + 2);
  }
#endif
  // Past the inline path's reach most strings still need no escape: one check, then one copy.
  if (needs_escape(text)) return write_escaped_json_string(text, out);
  char* o = out.room(text.size() + 2);
  o[0] = '"';
  copy_text(o + 1, text.data(), text.size());
  o[text.size() + 1] = '"';
  out.commit(o + text.size() + 2);
}

void write_json_key_general(char lead, std::string_view key, line_out& out) {
#if defined(__SSE2__)
  if (__m128i head, tail; two_blocks_clean(key, head, tail)) {
    char* o = open_json_key(out.room(36), lead);
    store_two_blocks(o, key.size(), head, tail);
    return out.commit(close_json_key(o + key.size()));
  }
#endif
  if (needs_escape(key)) {
    if (lead != '\0') out.push_back(lead);
    write_escaped_json_string(key, out);
    out.push_back(':');
    return;
  }
  // No escape: in one step.
  char* o = open_json_key(out.room(key.size() + 4), lead);
  copy_text(o, key.data(), key.size());
  out.commit(close_json_key(o + key.size()));
}

// ---- numbers --------------------------------------------------------------------------------

namespace {

// The shortest round-trip digits of a positive `d` that is exactly a decimal with at most six
// places and fewer than 16 significant digits (12.5, 0.25, 3.0, 1500.0): those digits are the
// exact expansion, because any shorter decimal lies further from `d` than half its spacing. Found
// with one multiplication per place count, checked exact by a fused multiply-add; the general
// path (~1,600 instructions) is left to the rest.
bool exact_short_decimal(double d, char* digits, int& n, int& exp) noexcept {
  static constexpr double powers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  if (!(d < 1e15)) return false;
  for (int places = 0; places < 7; ++places) {
    const double scaled = d * powers[places];
    if (scaled >= 1e15) return false;
    // Below 1e15 the conversion truncates exactly: a whole `scaled` comes back unchanged.
    const auto m = static_cast<std::uint64_t>(scaled);
    if (static_cast<double>(m) != scaled || std::fma(d, powers[places], -scaled) != 0.0) continue;
    if (m == 0) return false;
    const int len = static_cast<int>(write_decimal(digits, m) - digits);
    exp = len - 1 - places;
    n = len;
    while (n > 1 && digits[n - 1] == '0') --n;
    return true;
  }
  return false;
}

}  // namespace

void write_json_double(double d, line_out& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Composed straight in the line, in room claimed once: the longest text ("-", 17 digits, 15
  // zeros, ".0" or an exponent) and put_digits' overreach fit.
  char* o = out.room(64);
  if (std::signbit(d)) {
    *o++ = '-';
    d = -d;
  }
  auto put = [&](const char* p, int n) {
    std::memcpy(o, p, static_cast<std::size_t>(n));
    o += n;
  };
  // Digits are copied as one fixed block (no call): the digits and the room reach past them.
  auto put_digits = [&](const char* p, int n) {
    std::memcpy(o, p, 20);
    o += n;
  };
  auto zeros = [&](int n) {
    std::memset(o, '0', static_cast<std::size_t>(n));
    o += n;
  };
  if (d == 0.0) {
    put("0.0", 3);
    out.commit(o);
    return;
  }
  char digits[48];
  int n = 0;
  int exp = 0;
  if (!exact_short_decimal(d, digits, n, exp)) {
    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* e_pos = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(r.ptr - sci)));
    for (const char* p = sci; p != e_pos; ++p) {
      if (*p != '.') digits[n++] = *p;
    }
    std::from_chars(e_pos + (e_pos[1] == '+' ? 2 : 1), r.ptr, exp);
  }

  if (exp >= -5 && exp <= 15) {
    if (exp >= n - 1) {
      put_digits(digits, n);
      zeros(exp + 1 - n);
      put(".0", 2);
    } else if (exp >= 0) {
      put_digits(digits, exp + 1);
      *o++ = '.';
      put_digits(digits + exp + 1, n - exp - 1);
    } else {
      put("0.", 2);
      zeros(-exp - 1);
      put_digits(digits, n);
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put_digits(digits + 1, n - 1);
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
  }
  out.commit(o);
}

namespace {

// ---- validation of big-integer text ---------------------------------------------------------

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A strict one-value JSON reader that only answers "valid" or the first problem with its position.
// Iterative, so no input nests deep enough to exhaust the stack.
class json_checker {
 public:
  explicit json_checker(std::string_view s) : s_(s) {}

  result<void> run() {
    if (!value()) return report();
    skip_space();
    if (i_ != s_.size()) {
      fail_at("trailing characters");
      return report();
    }
    return {};
  }

 private:
  enum class frame : char { list, object };

  bool value() {
    for (;;) {
      skip_space();
      if (eof()) return fail_eof("EOF while parsing a value");
      const char c = s_[i_];
      if (c == '[') {
        ++i_;
        skip_space();
        if (eof()) return fail_eof("EOF while parsing a list");
        if (s_[i_] == ']') {
          ++i_;
        } else {
          stack_.push_back(frame::list);
          continue;
        }
      } else if (c == '{') {
        ++i_;
        skip_space();
        if (eof()) return fail_eof("EOF while parsing an object");
        if (s_[i_] == '}') {
          ++i_;
        } else {
          if (!member_key()) return false;
          stack_.push_back(frame::object);
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value just ended: close containers or move to their next element.
      for (;;) {
        if (stack_.empty()) return true;
        const bool list = stack_.back() == frame::list;
        skip_space();
        if (eof()) return fail_eof(list ? "EOF while parsing a list" : "EOF while parsing an object");
        const char d = s_[i_];
        if (d == (list ? ']' : '}')) {
          ++i_;
          stack_.pop_back();
          continue;
        }
        if (d != ',') return fail_at(list ? "expected `,` or `]`" : "expected `,` or `}`");
        ++i_;
        skip_space();
        if (eof()) return fail_eof(list ? "EOF while parsing a value" : "EOF while parsing an object");
        if (s_[i_] == (list ? ']' : '}')) return fail_at("trailing comma");
        if (!list && !member_key()) return false;
        break;
      }
    }
  }

  // At a member's key: the key string, then the colon.
  bool member_key() {
    if (s_[i_] != '"') return fail_at("key must be a string");
    if (!string()) return false;
    skip_space();
    if (eof()) return fail_eof("EOF while parsing an object");
    if (s_[i_] != ':') return fail_at("expected `:`");
    ++i_;
    return true;
  }

  bool scalar() {
    const char c = s_[i_];
    if (c == '"') return string();
    if (c == 't') return ident("true");
    if (c == 'f') return ident("false");
    if (c == 'n') return ident("null");
    if (c == '-' || is_digit(c)) return number();
    return fail_at("expected value");
  }

  bool ident(std::string_view word) {
    for (char w : word) {
      if (eof()) return fail_eof("EOF while parsing a value");
      if (s_[i_] != w) return fail_at("expected ident");
      ++i_;
    }
    return true;
  }

  bool number() {
    if (s_[i_] == '-') {
      ++i_;
      if (eof()) return fail_eof("EOF while parsing a value");
    }
    if (s_[i_] == '0') {
      ++i_;
      if (!eof() && is_digit(s_[i_])) return fail_at("invalid number");
    } else if (is_digit(s_[i_])) {
      while (!eof() && is_digit(s_[i_])) ++i_;
    } else {
      return fail_at("invalid number");
    }
    if (!eof() && s_[i_] == '.') {
      ++i_;
      if (eof()) return fail_eof("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail_at("invalid number");
      while (!eof() && is_digit(s_[i_])) ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (eof()) return fail_eof("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail_at("invalid number");
      while (!eof() && is_digit(s_[i_])) ++i_;
    }
    return true;
  }

  bool string() {
    ++i_;  // opening quote
    for (;;) {
      if (eof()) return fail_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (eof()) return fail_eof("EOF while parsing a string");
      const char e = s_[i_];
      if (e == 'u') {
        const unsigned unit = hex4();
        if (unit == bad_hex) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_before("lone leading surrogate in hex escape", 0);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            if (eof()) return fail_eof("EOF while parsing a string");
            return fail_at("unexpected end of hex escape");
          }
          ++i_;
          const unsigned low = hex4();
          if (low == bad_hex) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_before("lone leading surrogate in hex escape", 0);
        }
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        ++i_;
      } else {
        return fail_at("invalid escape");
      }
    }
  }

  static constexpr unsigned bad_hex = ~0u;

  // At the 'u' of an escape: reads the four hex digits after it.
  unsigned hex4() {
    ++i_;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) {
        fail_eof("EOF while parsing a string");
        return bad_hex;
      }
      const char h = s_[i_];
      if (!is_hex(h)) {
        fail_at("invalid escape");
        return bad_hex;
      }
      v = v * 16 + static_cast<unsigned>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      ++i_;
    }
    return v;
  }

  void skip_space() {
    while (!eof() && is_json_space(s_[i_])) ++i_;
  }
  bool eof() const noexcept { return i_ >= s_.size(); }

  // The problem is the byte at the current position (column counts it), or the end of the text
  // (column counts what was read on the last line).
  bool fail_at(const char* message) { return fail_before(message, 1); }
  bool fail_eof(const char* message) { return fail_before(message, 0); }
  bool fail_before(const char* message, std::size_t extra) {
    message_ = message;
    std::size_t line = 1, line_start = 0;
    const std::size_t upto = std::min(i_, s_.size());
    for (std::size_t k = 0; k < upto; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    line_ = line;
    column_ = upto - line_start + (i_ < s_.size() ? extra : 0);
    return false;
  }

  result<void> report() const {
    return fail(errc::invalid_value,
                std::string(message_) + " at line " + std::to_string(line_) + " column " + std::to_string(column_));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<frame> stack_;
  const char* message_ = "";
  std::size_t line_ = 0, column_ = 0;
};

}  // namespace

result<std::string_view> check_json_value(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_json_space(text[b])) ++b;
  while (e > b && is_json_space(text[e - 1])) --e;
  const std::string_view trimmed = text.substr(b, e - b);
  // The conversion only ever produces plain integer digits: accept those without the full reader.
  {
    std::size_t k = (!trimmed.empty() && trimmed[0] == '-') ? 1 : 0;
    const bool lead_ok = k < trimmed.size() && (trimmed[k] != '0' || trimmed.size() == k + 1);
    while (k < trimmed.size() && is_digit(trimmed[k])) ++k;
    if (lead_ok && k == trimmed.size()) return trimmed;
  }
  json_checker checker(trimmed);
  auto r = checker.run();
  if (!r) return std::unexpected(std::move(r.error()));
  return trimmed;
}

}  // namespace qf
