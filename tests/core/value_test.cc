/*
 * Tests the JSON encoder and FieldMap. Fixed tables pin the exact text for floats, integers,
 * string escapes, containers and pre-encoded big integers. Randomized tests compare the double
 * writer and duplicate collapsing against reference behaviour and print their seed on failure.
 * Big-integer errors must also leave the output buffer untouched. value_stats is checked for node
 * counts and for depth measured from a level the caller supplies.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/render/encoder.h"

namespace qf {
namespace {

// On failure the error message is reported and an empty string returned, so the caller's
// comparison fails as well.
std::string encoded(const Value& v) {
  auto r = encode_json(v);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? *r : std::string();
}

// Keeps the listed order and any duplicates, so collapse tests can state inputs and expected maps
// compactly.
FieldMap map_of(std::initializer_list<std::pair<const char*, std::int64_t>> entries) {
  FieldMap m;
  for (auto& [k, v] : entries) m.push(k, Value::integer(v));
  return m;
}

TEST(Encode, Floats) {
  struct Case {
    const char* name;
    double value;
    const char* json;
  };
  // The table fixes the boundaries. Integral values keep a trailing .0. Notation is fixed from
  // 1e-5 up to 1e15 and scientific beyond that (1e16 gives 1e+16, 1e-6 gives 1e-6 with no sign on
  // negative exponents). Digits are the shortest that round-trip (0.1+0.2), and non-finite values
  // become null.
  const Case cases[] = {
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"one", 1.0, "1.0"},
      {"hundred", 100.0, "100.0"},
      {"fraction", 123.456, "123.456"},
      {"half", 0.5, "0.5"},
      {"negative", -2.5, "-2.5"},
      {"0.1+0.2", 0.1 + 0.2, "0.30000000000000004"},
      {"1e15 fixed", 1e15, "1000000000000000.0"},
      {"1e16 scientific", 1e16, "1e+16"},
      {"1e21", 1e21, "1e+21"},
      {"1e-5 fixed", 0.00001, "0.00001"},
      {"1e-6 scientific", 0.000001, "1e-6"},
      {"1.5e-7", 1.5e-7, "1.5e-7"},
      {"1.2345e16", 1.2345e16, "1.2345e+16"},
      {"largest double", DBL_MAX, "1.7976931348623157e+308"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"smallest normal", DBL_MIN, "2.2250738585072014e-308"},
      {"2^53", 9007199254740992.0, "9007199254740992.0"},
      {"negative scientific", -1.5e300, "-1.5e+300"},
      {"nan", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"-infinity", -std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(Value::floating(c.value)), c.json) << c.name;
}

// Every finite double written reads back as the same double, whatever its layout.
TEST(Encode, FloatsRoundTrip) {
  // A fresh seed each run; it is printed with any failure so that run can be repeated.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns reach subnormals, extreme exponents and both signs; NaN and infinities
    // are skipped because they encode as null.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string out;
    write_onto(out, [&](line_out& o) { write_json_double(d, o); });
    double back = 0;
    // from_chars must consume the whole text and the bits must match exactly, so even a last-bit
    // or sign difference fails.
    const auto r = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(r.ptr, out.data() + out.size()) << out << " seed " << seed;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << out << " seed " << seed;
    // A '.' or 'e' keeps every double from reading as an integer, e.g. 100.0 rather than 100.
    ASSERT_TRUE(out.find('.') != std::string::npos || out.find('e') != std::string::npos) << out;
  }
}

TEST(Encode, Integers) {
  struct Case {
    std::int64_t value;
    const char* json;
  };
  // Both int64 extremes, including the minimum, whose magnitude has no positive int64.
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {42, "42"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(Value::integer(c.value)), c.json) << c.json;
}

TEST(Encode, StringEscapes) {
  for (int c = 0; c < 0x20; ++c) {
    const std::string text(1, static_cast<char>(c));
    std::string expected;
    switch (c) {
      case '\b': expected = "\"\\b\""; break;
      case '\t': expected = "\"\\t\""; break;
      case '\n': expected = "\"\\n\""; break;
      case '\f': expected = "\"\\f\""; break;
      case '\r': expected = "\"\\r\""; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        expected = std::string("\"\\u00") + hex[c >> 4] + hex[c & 15] + "\"";
      }
    }
    EXPECT_EQ(encoded(Value::string(text)), expected) << "control " << c;
  }
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  // Only quote, backslash and control bytes are escaped; slash, DEL and multi-byte UTF-8, U+2028
  // included, pass through unchanged. The U+0000 text is built with an explicit length so the NUL
  // is kept.
  const Case cases[] = {
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"slash is raw", "a/b", R"("a/b")"},
      {"U+0000", std::string("x\0y", 3), R"("x\u0000y")"},
      {"U+001F lower-case hex", "\x1f", R"("\u001f")"},
      {"U+007F raw", "\x7f", "\"\x7f\""},
      {"non-ASCII raw", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"U+2028 raw", "\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      {"emoji raw", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(Value::string(c.text)), c.json) << c.name;
}

// The bulk-copying escaper (strings and member keys) against a byte-at-a-time reference, for every
// position of each special byte in strings of every length up to a few dozen bytes.
TEST(Encode, StringEscaperMatchesReference) {
  // Escapes one byte at a time; snprintf's %04x gives the lower-case hex the encoder is expected
  // to write.
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      char buf[8];
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\b')
        out += "\\b";
      else if (c == '\t')
        out += "\\t";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\f')
        out += "\\f";
      else if (c == '\r')
        out += "\\r";
      else if (c < 0x20) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else
        out += static_cast<char>(c);
    }
    return out + "\"";
  };
  // NUL, controls at both ends of the range, quote, backslash and a short-escaped byte all need
  // escaping; DEL, a UTF-8 lead byte and a space must be copied raw.
  const char specials[] = {'\0', '\x01', '\x1f', '"', '\\', '\n', '\x7f', '\xc3', ' '};
  for (std::size_t len = 1; len <= 40; ++len) {
    for (char special : specials) {
      for (std::size_t pos = 0; pos < len; ++pos) {
        std::string s(len, 'a');
        s[pos] = special;
        // A second copy at the end checks that bytes after the first special are still scanned,
        // e.g. len 5, pos 1 gives a?aa? with ? the special; at the last position only one copy
        // exists.
        if (pos + 1 < len) s[len - 1] = special;
        std::string out;
        write_onto(out, [&](line_out& o) { write_json_string(s, o); });
        ASSERT_EQ(out, reference(s)) << "len " << len << " pos " << pos << " byte " << int(special);
        // A member's key, after what the line already holds.
        std::string member = "{";
        // As the expected text shows, a key is written after its separator, which '\0' omits, and
        // is followed by ':'.
        write_onto(member, [&](line_out& o) {
          write_json_key(',', s, o);
          write_json_key('\0', s, o);
        });
        ASSERT_EQ(member, "{," + reference(s) + ":" + reference(s) + ":") << "len " << len << " pos " << pos;
      }
    }
  }
}

TEST(Encode, Containers) {
  FieldMap inner;
  inner.push("b", Value::integer(1));
  inner.push("a", Value::null());
  value_list list;
  list.push_back(Value::boolean(true));
  list.push_back(Value::boolean(false));
  list.push_back(Value::string("x"));
  list.push_back(Value::map(inner));
  list.push_back(Value::list({}));
  list.push_back(Value::map({}));
  // Members keep insertion order (b before a), and empty lists and maps nest as [] and {}.
  EXPECT_EQ(encoded(Value::list(std::move(list))), R"([true,false,"x",{"b":1,"a":null},[],{}])");
  EXPECT_EQ(encoded(Value::list({})), "[]");
  EXPECT_EQ(encoded(Value::map({})), "{}");

  FieldMap keys;
  keys.push("k\"\n", Value::integer(1));
  // write_json appends after what the string already holds, and keys are escaped like strings.
  std::string out = "prefix:";
  ASSERT_TRUE(write_json(keys, out));
  EXPECT_EQ(out, R"(prefix:{"k\"\n":1})");
}

TEST(Encode, BigIntGood) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"100000000000000000000000000000", "100000000000000000000000000000"},
      {"-9223372036854775809", "-9223372036854775809"},
      {" \t\n12\r\n ", "12"},
      {"0", "0"},
      {"1.5e+3", "1.5e+3"},
      {"[1, {\"a\": \"\\u00e9\\ud83d\\ude00\"}]", "[1, {\"a\": \"\\u00e9\\ud83d\\ude00\"}]"},
      {"true", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(Value::big_integer(c.text)), c.json) << c.text;
}

TEST(Encode, BigIntBad) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 0"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"12a", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"abc", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1\n,x]", "expected value at line 2 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 2}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    // Preset text shows that a bad value nested in a map discards everything written for it, the
    // map's opening included.
    std::string out = "kept";
    FieldMap m;
    m.push("n", Value::big_integer(c.text));
    auto r = write_json(Value::map(std::move(m)), out);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code, errc::invalid_value) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(out, "kept") << "partial output discarded for " << c.text;
  }
}

TEST(FieldMapOps, PushFindPut) {
  FieldMap m;
  m.push("b", Value::integer(1));
  m.push("a", Value::integer(2));
  // find returns the entry's index: a was pushed second, so 1.
  EXPECT_EQ(m.find("a"), 1u);
  EXPECT_EQ(m.find("A"), std::nullopt);
  // put_field replaces an existing key's value in place and appends a new key at the end, as the
  // encoded order shows.
  m.put_field("b", Value::string("new"));
  m.put_field("c", Value::integer(3));
  EXPECT_EQ(encoded(Value::map(m)), R"({"b":"new","a":2,"c":3})");
  ASSERT_NE(m.get("c"), nullptr);
  EXPECT_EQ(m.get("c")->as_int(), 3);
  EXPECT_EQ(m.get("zz"), nullptr);
  // Keys with embedded NUL are compared byte for byte.
  m.push(std::string("k\0a", 3), Value::integer(4));
  EXPECT_EQ(m.find(std::string_view("k\0b", 3)), std::nullopt);
  // Found at index 3, after b, a and c.
  EXPECT_EQ(m.find(std::string_view("k\0a", 3)), 3u);
}

TEST(FieldMapOps, CollapseExamples) {
  // Each key keeps its first position and takes its last value: a becomes 3, b becomes 5, c stays
  // 4.
  FieldMap m = map_of({{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}, {"b", 5}});
  m.collapse_duplicates();
  EXPECT_EQ(m, map_of({{"a", 3}, {"b", 5}, {"c", 4}}));
  FieldMap x = map_of({{"x", 1}, {"x", 2}});
  x.collapse_duplicates();
  EXPECT_EQ(x, map_of({{"x", 2}}));
}

// Both paths (quadratic up to 16 entries, hash index above) against one reference: each key keeps
// its first position and takes its last value.
TEST(FieldMapOps, CollapseMatchesReferenceOnRandomMaps) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3000; ++round) {
    // Sizes 0 to 47 reach both paths and the empty map; an alphabet of 1 makes every key a
    // duplicate, one of 24 few.
    const std::size_t n = rng() % 48;
    const std::size_t alphabet = 1 + rng() % 24;
    FieldMap m;
    std::vector<std::string> order;
    std::vector<std::int64_t> last;
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string(rng() % alphabet);
      m.push(key, Value::integer(static_cast<std::int64_t>(i)));
      // Linear search over first-seen keys; the value recorded for a key is the index i of its
      // latest push, which is also the value pushed.
      std::size_t j = 0;
      while (j < order.size() && order[j] != key) ++j;
      if (j == order.size()) {
        order.push_back(key);
        last.push_back(0);
      }
      last[j] = static_cast<std::int64_t>(i);
    }
    FieldMap expected;
    for (std::size_t j = 0; j < order.size(); ++j) expected.push(order[j], Value::integer(last[j]));
    m.collapse_duplicates();
    ASSERT_EQ(m, expected) << "n " << n << " alphabet " << alphabet << " seed " << seed;
  }
}

TEST(FieldMapOps, CollapseLongMapWithNestedValues) {
  FieldMap m;
  // Twenty entries take the path above 16; i % 17 repeats k0, k1 and k2 at i 17, 18 and 19,
  // leaving 17 distinct keys.
  for (int i = 0; i < 20; ++i) m.push("k" + std::to_string(i % 17), Value::list({Value::integer(i)}));
  m.collapse_duplicates();
  ASSERT_EQ(m.size(), 17u);
  EXPECT_EQ(m[0].key, "k0");
  // k0 keeps position 0 but holds the list from i 17, while k3 was never repeated and keeps 3.
  EXPECT_EQ(m[0].value, Value::list({Value::integer(17)}));
  EXPECT_EQ(m[3].value, Value::list({Value::integer(3)}));
}

TEST(Stats, CountsNodesAndDepth) {
  FieldMap a;
  a.push("a", Value::integer(4));
  const Value v = Value::list({Value::integer(1), Value::list({Value::integer(2), Value::integer(3)}), Value::map(a)});
  // The outer list, its three children, the inner list's two integers and the map's one value make
  // 7 nodes; depth starts at the given 1 and reaches 3 at the nested values.
  const value_counts c = value_stats(v, 1);
  EXPECT_EQ(c.nodes, 7u);
  EXPECT_EQ(c.max_depth, 3u);

  // A leaf reports the starting depth as given, here 5; an empty container is one node and adds no
  // depth.
  const value_counts leaf = value_stats(Value::null(), 5);
  EXPECT_EQ(leaf.nodes, 1u);
  EXPECT_EQ(leaf.max_depth, 5u);
  const value_counts empty = value_stats(Value::map({}), 1);
  EXPECT_EQ(empty.nodes, 1u);
  EXPECT_EQ(empty.max_depth, 1u);
}

}  // namespace
}  // namespace qf
