// Shared pieces of the libFuzzer targets: a failure that libFuzzer records as a crash, a strict
// UTF-8 decoder, a strict JSON validator written independently of the encoder's own checker, and
// a value-tree generator driven by the fuzzer's bytes.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/render/encoder.h"
#include "core/value.h"

namespace qf::fuzz {

// Writes `s` to stderr with its bytes outside printable ASCII (and backslashes) as \xHH.
inline void dump(const char* label, std::string_view s) {
  std::fprintf(stderr, "  %s (%zu bytes): ", label, s.size());
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputc('\n', stderr);
}

// Prints what broke with the two texts involved and aborts, so libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  dump("first", a);
  dump("second", b);
  std::abort();
}

#define QF_FUZZ_CHECK(cond, ...)                                             \
  do {                                                                       \
    if (!(cond)) ::qf::fuzz::fail("`" #cond "`" __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// Decodes the well-formed UTF-8 code point at `i` (no overlongs, no surrogates, at most U+10FFFF)
// and advances past it; false (and `i` unchanged) when the bytes there are not one.
inline bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  std::size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += n;
  return true;
}

inline bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    if (!next_code_point(s, i, cp)) return false;
  }
  return true;
}

inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `s` with every byte that does not start a well-formed code point replaced by U+FFFD: the form
// every text has once the Python conversion has repaired it.
inline std::string repaired_utf8(std::string_view s) {
  std::string out;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    if (next_code_point(s, i, cp)) {
      append_utf8(out, cp);
    } else {
      append_utf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

// ---- a strict JSON validator (RFC 8259, UTF-8 text), recursive with a depth bound ------------

class json_validator {
 public:
  // True when `s` is exactly one JSON value with optional surrounding whitespace.
  static bool valid(std::string_view s) {
    json_validator v(s);
    v.space();
    if (!v.value(0)) return false;
    v.space();
    return v.i_ == s.size();
  }

 private:
  explicit json_validator(std::string_view s) : s_(s) {}

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void space() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool digits() {
    if (eof() || !digit(peek())) return false;
    while (!eof() && digit(peek())) ++i_;
    return true;
  }
  bool number() {
    if (peek() == '-') ++i_;
    if (eof()) return false;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(unsigned& v) {
    v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (eof()) return false;
      const char h = peek();
      if (digit(h)) {
        v = v * 16 + unsigned(h - '0');
      } else if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') {
        v = v * 16 + unsigned((h | 0x20) - 'a' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool string() {
    ++i_;
    for (;;) {
      if (eof()) return false;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (eof()) return false;
        const char e = peek();
        if (e == 'u') {
          ++i_;
          unsigned u;
          if (!hex4(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            unsigned lo;
            if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          ++i_;
        } else {
          return false;
        }
        continue;
      }
      char32_t cp;
      if (!next_code_point(s_, i_, cp)) return false;
    }
  }
  bool value(int depth) {
    if (eof() || depth > 5000) return false;
    switch (peek()) {
      case '{': {
        ++i_;
        space();
        if (!eof() && peek() == '}') return ++i_, true;
        for (;;) {
          space();
          if (eof() || peek() != '"' || !string()) return false;
          space();
          if (!lit(":")) return false;
          space();
          if (!value(depth + 1)) return false;
          space();
          if (lit("}")) return true;
          if (!lit(",")) return false;
        }
      }
      case '[': {
        ++i_;
        space();
        if (!eof() && peek() == ']') return ++i_, true;
        for (;;) {
          space();
          if (!value(depth + 1)) return false;
          space();
          if (lit("]")) return true;
          if (!lit(",")) return false;
        }
      }
      case '"': return string();
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      default: return number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- value trees from the fuzzer's bytes ------------------------------------------------------

struct tree_options {
  bool utf8_texts = false;    // repair every text (the form the Python conversion delivers)
  bool digit_bigints = true;  // big integers as the conversion makes them (sign and digits)
};

inline std::string fuzz_text(FuzzedDataProvider& in, const tree_options& o, std::size_t max = 48) {
  std::string s = in.ConsumeRandomLengthString(max);
  return o.utf8_texts ? repaired_utf8(s) : s;
}

inline Value fuzz_value(FuzzedDataProvider& in, const tree_options& o, int depth = 0) {
  const int kinds = depth >= 6 ? 5 : 7;
  switch (in.ConsumeIntegralInRange(0, kinds)) {
    case 0: return Value::null();
    case 1: return Value::boolean(in.ConsumeBool());
    case 2: return Value::integer(in.ConsumeIntegral<std::int64_t>());
    case 3: return Value::floating(std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>()));
    case 4: return Value::string(fuzz_text(in, o));
    case 5: {
      if (!o.digit_bigints) return Value::big_integer(in.ConsumeRandomLengthString(48));
      std::string digits = in.ConsumeBool() ? "-" : "";
      digits += std::to_string(in.ConsumeIntegralInRange<std::uint64_t>(1, 9));
      for (int n = in.ConsumeIntegralInRange(0, 40); n > 0; --n) digits += char('0' + in.ConsumeIntegralInRange(0, 9));
      return Value::big_integer(std::move(digits));
    }
    case 6: {
      value_list items;
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0 && in.remaining_bytes() > 0; --n) {
        items.push_back(fuzz_value(in, o, depth + 1));
      }
      return Value::list(std::move(items));
    }
    default: {
      FieldMap map;
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0 && in.remaining_bytes() > 0; --n) {
        std::string key = fuzz_text(in, o, 12);
        map.put_field(std::move(key), fuzz_value(in, o, depth + 1));
      }
      return Value::map(std::move(map));
    }
  }
}

}  // namespace qf::fuzz
