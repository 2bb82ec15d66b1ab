/*
 * Tests for the console renderer's text writers and whole records. An independent UTF-8 encoder
 * and escape table build the expected output, and each writer is driven through write_onto into a
 * fresh string. The escape tests check that every character in the escape set, and every byte of
 * malformed UTF-8, comes out escaped; that neighbouring characters stay raw; and that bulk copying
 * agrees with a character-by-character reference. Later tests cover key quoting, value forms,
 * multi-line blocks, level colours and padding, and complete records, including hidden fields,
 * hostile input and redaction.
 */
#include "core/render/console.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using qf::FieldMap;
using qf::Value;

// Encodes any code point below 0x110000 without validating it, so surrogates and other invalid
// values are written in their plain bit layout.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// Writes exactly digits lowercase hex digits, most significant first, and drops any higher bits of
// v.
std::string hex(unsigned v, int digits) {
  static const char d[] = "0123456789abcdef";
  std::string s(std::size_t(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[std::size_t(i)] = d[v & 0xF];
  return s;
}

// The escape a console writer must produce, written out independently of the implementation.
std::string expected_escape(char32_t cp) {
  // Tab, line feed and carriage return have short forms and are checked before the generic \x
  // form, which would otherwise catch them.
  if (cp == '\t') return "\\t";
  if (cp == '\n') return "\\n";
  if (cp == '\r') return "\\r";
  // Every code point below 0x100 (C0, DEL and C1) takes two hex digits. For example, U+0085
  // becomes \x85.
  if (cp < 0x100) return "\\x" + hex(cp, 2);
  return "\\u" + hex(cp, 4);
}

// C0 controls, DEL with the C1 range, and the bidirectional and line-separator marks: the
// characters the console writers must never copy raw.
std::vector<char32_t> escape_set() {
  std::vector<char32_t> set;
  for (char32_t c = 0; c <= 0x1F; ++c) set.push_back(c);
  for (char32_t c = 0x7F; c <= 0x9F; ++c) set.push_back(c);
  for (char32_t c : {0x061Cu, 0x200Eu, 0x200Fu, 0x2028u, 0x2029u}) set.push_back(c);
  for (char32_t c = 0x202A; c <= 0x202E; ++c) set.push_back(c);
  for (char32_t c = 0x2066; c <= 0x2069; ++c) set.push_back(c);
  return set;
}

// Each helper renders one writer call onto a fresh string, so each expectation shows that writer's
// whole output.
std::string plain(std::string_view s) {
  std::string text;
  qf::write_onto(text, [&](qf::line_out& out) { qf::write_plain(out, s); });
  return text;
}
std::string quoted(std::string_view s) {
  std::string text;
  qf::write_onto(text, [&](qf::line_out& out) { qf::write_quoted(out, s); });
  return text;
}
std::string key(std::string_view s, bool nested) {
  std::string text;
  qf::write_onto(text, [&](qf::line_out& out) { qf::write_key(out, s, nested); });
  return text;
}
std::string value(const Value& v) {
  std::string text;
  qf::write_onto(text, [&](qf::line_out& out) { qf::write_value(out, v); });
  return text;
}
std::string block(std::string_view s) {
  std::string text;
  qf::write_onto(text, [&](qf::line_out& out) { qf::write_block(out, s); });
  return text;
}

TEST(ConsoleEscapes, EveryEscapeSetCharacterIsEscapedByEveryWriter) {
  for (char32_t cp : escape_set()) {
    const std::string ch = utf8(cp);
    const std::string want = expected_escape(cp);
    SCOPED_TRACE("U+" + hex(cp, 4));
    EXPECT_TRUE(qf::in_console_escape_set(cp));
    // Quoted strings and top-level keys both gain quotes. Plain text keeps only the escape between
    // a and b.
    EXPECT_EQ(plain("a" + ch + "b"), "a" + want + "b");
    EXPECT_EQ(quoted("a" + ch + "b"), "\"a" + want + "b\"");
    EXPECT_EQ(key("a" + ch + "b", false), "\"a" + want + "b\"");
    // In a block, a line feed splits lines, so "a\n" becomes a break, "a", a break and the
    // two-space indent. Any other character is escaped after "a".
    EXPECT_EQ(block("a" + ch), cp == '\n' ? "\n  a\n  " : "\n  a" + want);
  }
}

TEST(ConsoleEscapes, NeighboursOfTheEscapeSetAreWrittenRaw) {
  // Each value sits just outside an escape range, such as 0x061B and 0x061D around 0x061C, or
  // 0x2065 and 0x206A around 0x2066 to 0x2069. Each must pass through unchanged.
  const char32_t raw[] = {0x20,   0x7E,   0xA0,   0xE9,   0x061B, 0x061D, 0x200D,  0x2010,
                          0x2027, 0x202F, 0x2065, 0x206A, 0xFEFF, 0xFFFD, 0x1F600, 0x10FFFF};
  for (char32_t cp : raw) {
    SCOPED_TRACE("U+" + hex(cp, 4));
    EXPECT_FALSE(qf::in_console_escape_set(cp));
    EXPECT_EQ(plain("x" + utf8(cp)), "x" + utf8(cp));
  }
}

TEST(ConsoleEscapes, MalformedUtf8BytesAreEscapedNotCopied) {
  // Each byte of an invalid sequence is escaped on its own. A well-formed two-byte U+009B escapes
  // to the same \x9b as the lone byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x9b"
       "31m",
       "\\x9b31m"},                                  // a lone 8-bit CSI byte
      {"a\xff", "a\\xff"},                           // never valid in UTF-8
      {"\xc3", "\\xc3"},                             // truncated sequence
      {"\xc0\x80", "\\xc0\\x80"},                    // overlong U+0000
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // encoded surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xc2\x9b", "\\x9b"},                         // well-formed C1 CSI
  };
  // The expected text is printed instead of the input, because the input bytes are not printable.
  for (auto [in, want] : cases) EXPECT_EQ(plain(in), want) << "input: " << want;
}

TEST(ConsoleEscapes, QuotedEscapesQuoteAndBackslash) {
  EXPECT_EQ(quoted("a\tb"), "\"a\\tb\"");
  EXPECT_EQ(quoted("say \"hi\" \\o/"), "\"say \\\"hi\\\" \\\\o/\"");
  EXPECT_EQ(quoted(""), "\"\"");
  // Plain text leaves quotes and backslashes as they are. Only quoted output escapes them.
  EXPECT_EQ(plain("say \"hi\" \\o/"), "say \"hi\" \\o/");
}

// The writers copy clean runs in bulk; check them against a character-by-character reference at
// every length and position of a special character.
TEST(ConsoleEscapes, BulkRunsMatchReferenceAtEveryPosition) {
  // Covers a C0 control, a line feed, a quote, a backslash, a bidirectional mark, a two-byte C1,
  // an invalid byte, and é, which must stay raw.
  const std::string specials[] = {"\x1b", "\n", "\"", "\\", utf8(0x202E), utf8(0x85), "\xff", utf8(0xE9)};
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t pos = 0; pos <= len; ++pos) {
      for (const std::string& sp : specials) {
        // For example, length 2, position 1 and a quote give a"b. Plain output keeps a"b, while
        // quoted output is "a\"b".
        std::string in = std::string(pos, 'a') + sp + std::string(len - pos, 'b');
        std::string want_plain = std::string(pos, 'a');
        std::string want_quoted = "\"" + std::string(pos, 'a');
        if (sp == "\x1b")
          want_plain += "\\x1b", want_quoted += "\\x1b";
        else if (sp == "\n")
          want_plain += "\\n", want_quoted += "\\n";
        else if (sp == "\"")
          want_plain += "\"", want_quoted += "\\\"";
        else if (sp == "\\")
          want_plain += "\\", want_quoted += "\\\\";
        else if (sp == utf8(0x202E))
          want_plain += "\\u202e", want_quoted += "\\u202e";
        else if (sp == utf8(0x85))
          want_plain += "\\x85", want_quoted += "\\x85";
        else if (sp == "\xff")
          want_plain += "\\xff", want_quoted += "\\xff";
        else
          want_plain += sp, want_quoted += sp;
        want_plain += std::string(len - pos, 'b');
        want_quoted += std::string(len - pos, 'b') + "\"";
        ASSERT_EQ(plain(in), want_plain) << "len " << len << " pos " << pos;
        ASSERT_EQ(quoted(in), want_quoted) << "len " << len << " pos " << pos;
      }
    }
  }
}

TEST(ConsoleEscapes, RandomTextNeverLeavesAnEscapeSetCharacterRaw) {
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 2000; ++round) {
    // Up to 23 random bytes, so most inputs contain malformed UTF-8.
    std::string in(std::size_t(rng() % 24), '\0');
    for (char& c : in) c = char(rng() % 256);
    for (const std::string& out : {plain(in), quoted(in)}) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        // After escaping, no C0 byte or DEL may remain, not even a line feed.
        ASSERT_FALSE(b < 0x20 || b == 0x7F) << "raw control in output of round " << round;
        // Any lead byte left raw must start a well-formed character outside the escape set.
        if (b == 0xC2) {
          // A raw 0xC2 lead followed by a byte below 0xA0 would encode a C1 character, which must
          // have been escaped. If 0xC2 is the last byte, out[i + 1] is the string's terminating
          // null, and the check fails.
          ASSERT_GE(static_cast<unsigned char>(out[i + 1]), 0xA0);
        }
      }
    }
  }
}

TEST(ConsoleKeys, BareOrQuoted) {
  struct {
    const char* name;
    std::string in;
    bool nested;
    std::string want;
  } cases[] = {
      {"simple", "user", false, "user"},
      {"empty", "", false, "\"\""},
      {"space", "a b", false, "\"a b\""},
      {"equals", "a=b", false, "\"a=b\""},
      {"quote", "a\"b", false, "\"a\\\"b\""},
      {"backslash", "a\\b", false, "\"a\\\\b\""},
      {"colon top level", "x:y", false, "x:y"},
      {"colon nested", "x:y", true, "\"x:y\""},
      {"comma nested", "a,b", true, "\"a,b\""},
      {"brace nested", "{a}", true, "\"{a}\""},
      {"brace top level", "{a}", false, "{a}"},
      {"no-break space", "a" + utf8(0xA0), false, "\"a" + utf8(0xA0) + "\""},
      {"ideographic space", utf8(0x3000), false, "\"" + utf8(0x3000) + "\""},
      {"next line", "a" + utf8(0x85), false, "\"a\\x85\""},
      {"escape char", "a\x1b", true, "\"a\\x1b\""},
      {"non-ASCII letters", "cl\xc3\xa9", true, "cl\xc3\xa9"},
      {"malformed byte", "a\xff", false, "\"a\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.in, c.nested), c.want) << c.name;
}

TEST(ConsoleValues, EveryKind) {
  // The nested map holds a key that needs quotes, a list and an empty key, so one case covers each
  // nested key form.
  FieldMap nested;
  nested.push("x:y", Value::integer(1));
  nested.push("k", Value::list({Value::string("v")}));
  nested.push("", Value::null());
  struct {
    const char* name;
    Value in;
    std::string want;
  } cases[] = {
      {"null", Value::null(), "None"},
      {"true", Value::boolean(true), "True"},
      {"false", Value::boolean(false), "False"},
      {"int", Value::integer(-42), "-42"},
      {"int min", Value::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"float whole", Value::floating(1.0), "1.0"},
      {"float exponent", Value::floating(1e16), "1e+16"},
      {"float NaN", Value::floating(std::nan("")), "None"},
      {"float inf", Value::floating(-INFINITY), "None"},
      {"string", Value::string("a\tb"), "\"a\\tb\""},
      {"big int", Value::big_integer("100000000000000000000000000000"), "100000000000000000000000000000"},
      {"list", Value::list({Value::string("a"), Value::string("b")}), "[\"a\", \"b\"]"},
      {"empty list", Value::list({}), "[]"},
      {"map", Value::map(nested), "{\"x:y\":1, k:[\"v\"], \"\":None}"},
      {"empty map", Value::map(FieldMap()), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.in), c.want) << c.name;
}

TEST(ConsoleBlocks, SplitAtLineFeeds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\nb", "\n  a\n  b"},          {"a\n", "\n  a\n  "}, {"", "\n  "}, {"\r\n", "\n  \\r\n  "},
      {"x\x1b[2Jy", "\n  x\\x1b[2Jy"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(block(in), want) << "input: " << want;
}

TEST(ConsoleLevels, ColorsAndPadding) {
  // INFO and unknown levels have no colour.
  EXPECT_EQ(qf::level_color("CRITICAL"), "\x1b[1;31m");
  EXPECT_EQ(qf::level_color("ERROR"), "\x1b[31m");
  EXPECT_EQ(qf::level_color("WARN"), "\x1b[33m");
  EXPECT_EQ(qf::level_color("DEBUG"), "\x1b[2m");
  EXPECT_EQ(qf::level_color("INFO"), "");
  EXPECT_EQ(qf::level_color("NOTICE"), "");
  const std::pair<std::string_view, std::string_view> padded[] = {
      {"INFO", "INFO    "},
      {"CRITICAL", "CRITICAL"},
      {"NOTICE", "NOTICE  "},
      {"VERYLONGLEVEL", "VERYLONGLEVEL"},
      {"\xc3\x89T\xc3\x89", "\xc3\x89T\xc3\x89     "},
      {"A\x1b", "A\\x1b      "},
  };
  for (auto [in, want] : padded) {
    std::string out;
    qf::write_onto(out, [&](qf::line_out& o) { qf::write_padded_level(o, in); });
    EXPECT_EQ(out, want);
  }
}

// "password" is in the output as [REDACTED] under the default policy, as example_tail shows.
FieldMap example_fields() {
  FieldMap f;
  f.push("user", Value::string("ann"));
  f.push("n", Value::integer(3));
  f.push("ok", Value::boolean(true));
  f.push("tags", Value::list({Value::string("a"), Value::string("b")}));
  f.push("password", Value::string("hunter2"));
  return f;
}

std::string console(FieldMap f, std::string_view level = "info", bool colors = false,
                    std::optional<std::string_view> stack = {}, std::string_view message = "connected") {
  qf::RecordParts p{.fields = std::move(f),
                    .logger = "app",
                    .level = level,
                    .service = "api",
                    .message = message,
                    .timestamp = "2024-05-01T12:00:00.000001Z",
                    .stack = stack};
  // The default RedactionPolicy is used throughout, so each expectation includes that policy's
  // default redaction.
  return qf::render_console_record(std::move(p), qf::RedactionPolicy{}, colors);
}

constexpr std::string_view stamp = "2024-05-01T12:00:00.000001Z ";
constexpr std::string_view example_tail =
    R"( connected  user="ann"  n=3  ok=True  tags=["a", "b"]  password="[REDACTED]")";

TEST(ConsoleRecord, LevelColorsAndPadding) {
  struct {
    const char* name;
    std::string_view level;
    bool colors;
    std::string want_head;
  } cases[] = {
      {"plain info", "info", false, "[INFO    ]"},
      {"info has no color but is reset", "info", true, "[INFO    ]\x1b[0m"},
      {"error is red", "error", true, "\x1b[31m[ERROR   ]\x1b[0m"},
      {"warning is yellow", "warning", true, "\x1b[33m[WARN    ]\x1b[0m"},
      {"debug is dim", "trace", true, "\x1b[2m[DEBUG   ]\x1b[0m"},
      {"critical is bold red, unpadded", "fatal", true, "\x1b[1;31m[CRITICAL]\x1b[0m"},
      {"custom level padded, no color", "notice", true, "[NOTICE  ]\x1b[0m"},
      {"long custom level not cut", "verbose_level", false, "[VERBOSE_LEVEL]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(console(example_fields(), c.level, c.colors),
              std::string(stamp) + c.want_head + std::string(example_tail))
        << c.name;
}

TEST(ConsoleRecord, HiddenAndShownFields) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, Value>> fields;
    std::optional<std::string_view> stack;
    std::string want_tail;
  } cases[] = {
      {"record keys hidden, service shown",
       {{"logger", Value::string("x")},
        {"level", Value::string("x")},
        {"message", Value::string("x")},
        {"severity", Value::integer(1)},
        {"timestamp", Value::string("x")},
        {"service", Value::string("svc")}},
       {},
       R"(  service="svc")"},
      {"marker key dropped", {{"_quillframe_redacted", Value::boolean(true)}, {"a", Value::integer(1)}}, {}, "  a=1"},
      {"stack field shown without a stack", {{"stack", Value::string("s")}}, {}, R"(  stack="s")"},
      {"stack field hidden with a stack", {{"stack", Value::string("s")}}, "a\nb", "\n  a\n  b"},
      {"stack ending in a line feed", {}, "a\n", "\n  a\n  "},
      {"exception string is the last block",
       {{"exception", Value::string("Traceback\nError")}, {"b", Value::integer(2)}},
       "st",
       "  b=2\n  st\n  Traceback\n  Error"},
      {"exception number is a field", {{"exception", Value::integer(5)}}, {}, "  exception=5"},
      {"odd keys quoted", {{"a b", Value::null()}, {"", Value::floating(1.0)}}, {}, R"(  "a b"=None  ""=1.0)"},
  };
  for (auto& c : cases) {
    FieldMap f;
    for (auto& [k, v] : c.fields) f.push(k, std::move(v));
    EXPECT_EQ(console(std::move(f), "info", false, c.stack), std::string(stamp) + "[INFO    ] connected" + c.want_tail)
        << c.name;
  }
}

TEST(ConsoleRecord, HostileTextsAreEscapedEverywhere) {
  const std::string bidi = utf8(0x202E);
  FieldMap f;
  f.push("k\x1b[2J", Value::string("v\x1b]0;title\x07"));
  f.push("exception", Value::string("boom\r\x1b[1A" + bidi));
  // Hostile input goes into every slot at once: the key, the value, the exception, the level, the
  // stack and the message.
  const std::string line = console(std::move(f), "info\x1b", true, "s\x9b" + utf8(0x2066), "m\x1b[31m" + bidi);
  EXPECT_EQ(line, std::string(stamp) +
                      "[INFO\\x1b   ]\x1b[0m m\\x1b[31m\\u202e"
                      "  \"k\\x1b[2J\"=\"v\\x1b]0;title\\x07\""
                      "\n  s\\x9b\\u2066\n  boom\\r\\x1b[1A\\u202e");
  // The only raw controls left are our own line feeds and the reset sequence.
  std::string rest = line;
  // The single reset is removed first, so any other raw escape byte left behind would fail the
  // loop.
  rest.erase(rest.find("\x1b[0m"), 4);
  for (char c : rest) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST(ConsoleRecord, RedactsLikeTheJsonRenderer) {
  const std::vector<std::string> texts = {"[0-9]{3}"};
  auto patterns = qf::compile_patterns_linear_only(texts, std::nullopt);
  ASSERT_TRUE(patterns.has_value());
  // No key list is given, yet token and password are still redacted whole. The pattern replaces
  // each run of three digits, so 1234 becomes [REDACTED]4.
  const qf::RedactionPolicy policy(std::nullopt, &*patterns);
  FieldMap f;
  f.push("token", Value::list({Value::integer(1)}));
  f.push("id", Value::integer(1234));
  f.push("nested", Value::map(example_fields()));
  qf::RecordParts p{.fields = std::move(f), .level = "info", .message = "pin 987", .timestamp = "t", .stack = "at 555"};
  EXPECT_EQ(qf::render_console_record(std::move(p), policy, false),
            "t [INFO    ] pin [REDACTED]  token=\"[REDACTED]\"  id=\"[REDACTED]4\""
            "  nested={user:\"ann\", n:3, ok:True, tags:[\"a\", \"b\"], password:\"[REDACTED]\"}"
            "\n  at [REDACTED]");
}

}  // namespace
