// The compact JSON encoder against a reference written from the encoding rules: random value trees
// (every double bit pattern, arbitrary bytes in texts, arbitrary big-integer texts) must encode to
// exactly the reference text, fail exactly when a big-integer text is not one JSON value, leave the
// buffer untouched on failure, and produce valid JSON whenever the texts are valid UTF-8. The
// big-integer check alone is compared with an independent strict JSON validator.
#include <charconv>
#include <cmath>
#include <string>

#include "fuzz_support.h"

namespace {

using namespace qf;
using qf::fuzz::json_validator;

constexpr bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && json_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && json_space(s.back())) s.remove_suffix(1);
  return s;
}

// The float layout: shortest round-trip digits, fixed notation for exponents -5..15, else
// scientific with an explicit exponent sign; whole numbers end in ".0".
std::string reference_double(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits(1, s[0]);
  if (s[1] == '.') digits += s.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp >= n - 1) {
      out += digits + std::string(static_cast<std::size_t>(exp + 1 - n), '0') + ".0";
    } else if (exp >= 0) {
      out +=
          digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
  } else {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

void reference_string(std::string_view s, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// False when a big-integer text is not exactly one JSON value.
bool reference_encode(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::kind::Null: out += "null"; return true;
    case Value::kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
    case Value::kind::Int: out += std::to_string(v.as_int()); return true;
    case Value::kind::Float: out += reference_double(v.as_float()); return true;
    case Value::kind::Str: reference_string(v.as_str(), out); return true;
    case Value::kind::BigInt: {
      const std::string_view t = trimmed(v.as_big_int().text);
      // Big-integer texts that are not UTF-8 break the core's contract; their verdict is the reader's.
      if (!fuzz::valid_utf8(t) ? !check_json_value(t) : !json_validator::valid(t)) return false;
      out += t;
      return true;
    }
    case Value::kind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        if (!reference_encode(e, out)) return false;
      }
      out += ']';
      return true;
    }
    case Value::kind::Map: {
      out += '{';
      bool first = true;
      for (const field& f : v.as_map()) {
        if (!first) out += ',';
        first = false;
        reference_string(f.key, out);
        out += ':';
        if (!reference_encode(f.value, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

bool texts_are_utf8(const Value& v) {
  switch (v.type()) {
    case Value::kind::Str: return fuzz::valid_utf8(v.as_str());
    case Value::kind::BigInt: return fuzz::valid_utf8(v.as_big_int().text);
    case Value::kind::List:
      for (const Value& e : v.as_list()) {
        if (!texts_are_utf8(e)) return false;
      }
      return true;
    case Value::kind::Map:
      for (const field& f : v.as_map()) {
        if (!fuzz::valid_utf8(f.key) || !texts_are_utf8(f.value)) return false;
      }
      return true;
    default: return true;
  }
}

// Texts in the core are UTF-8 by contract (the conversion repairs them), so the reader is held to
// a strict validator only on well-formed text; on other bytes it must merely not misbehave.
void check_big_int_text(std::string_view text) {
  const auto checked = check_json_value(text);
  if (!fuzz::valid_utf8(text)) return;
  const bool valid = json_validator::valid(text);
  QF_FUZZ_CHECK(checked.has_value() == valid, text, checked ? *checked : checked.error().message);
  if (checked) {
    QF_FUZZ_CHECK(*checked == trimmed(text), text, *checked);
  } else {
    // A reader's report: what went wrong, then where ("... at line L column C").
    const std::string& m = checked.error().message;
    QF_FUZZ_CHECK(m.find(" at line ") != std::string::npos && m.find(" column ") != std::string::npos, text, m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
  if (mode < 64) {
    check_big_int_text(in.ConsumeRemainingBytesAsString());
    return 0;
  }
  fuzz::tree_options opts;
  opts.utf8_texts = (mode & 1) != 0;
  opts.digit_bigints = (mode & 2) != 0;
  const Value v = fuzz::fuzz_value(in, opts);

  std::string expected;
  const bool encodable = reference_encode(v, expected);
  const std::string prefix = "prefix:";
  std::string out = prefix;
  const auto r = write_json(v, out);
  QF_FUZZ_CHECK(r.has_value() == encodable, out, expected);
  if (!r) {
    QF_FUZZ_CHECK(out == prefix, out);  // a failed encoding leaves nothing behind
    return 0;
  }
  const std::string_view json = std::string_view(out).substr(prefix.size());
  QF_FUZZ_CHECK(json == expected, json, expected);
  if (texts_are_utf8(v)) QF_FUZZ_CHECK(json_validator::valid(json), json);
  const auto whole = encode_json(v);
  QF_FUZZ_CHECK(whole && *whole == json, json);
  return 0;
}
