/*
 * Tests for redaction. They cover whole-key sensitive matching after Unicode lowering, key
 * redaction at any depth, and pattern replacement over values and map keys through a linear engine
 * (RE2) or a backtracking one (PCRE2). They also cover replacement expansion, how empty matches
 * advance, and field preparation under a policy. The helpers compile through the library and
 * report each compile failure with the engine's message, so a bad pattern fails the test at its
 * source instead of showing up later as a wrong redaction.
 */
#include "core/render/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/unicode_lower.h"

namespace {

using qf::CompiledPattern;
using qf::CompiledPatterns;
using qf::FieldMap;
using qf::Value;

// Compiles a set with one shared replacement. On failure it records the engine's message and
// returns an empty set, so the rest of the test still runs; an empty set replaces nothing.
CompiledPatterns patterns(std::vector<std::string> texts, std::optional<std::string_view> replacement = std::nullopt,
                          bool backtracking = false) {
  auto r = qf::compile_patterns(texts, replacement, backtracking);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : CompiledPatterns();
}

// Compiles one pattern; `backtracking` allows PCRE2 for patterns RE2 refuses, and the test's text
// names the pattern that failed.
CompiledPattern pattern(std::string_view text, bool backtracking = false) {
  auto r = qf::compile_pattern(text, backtracking);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return *r;
}

// apply_patterns gives no value when nothing matched, so this returns the input unchanged; tests
// that must tell "no match" from "replaced with equal text" call apply_patterns directly.
std::string applied(const CompiledPatterns& p, std::string_view text) {
  auto r = qf::apply_patterns(p, text);
  return r ? *r : std::string(text);
}

// Builds a FieldMap by pushing entries in the given order; tests rely on that order when they
// index entries as m[0], m[1] and so on.
FieldMap map_of(std::vector<std::pair<std::string, Value>> entries) {
  FieldMap m;
  for (auto& [k, v] : entries) m.push(k, std::move(v));
  return m;
}

// Pins the built-in list by its size and three positions, so a reorder or an added key shows up
// here.
TEST(Redact, DefaultKeys) {
  const auto keys = qf::default_sensitive_keys();
  ASSERT_EQ(keys.size(), 14u);
  EXPECT_EQ(keys.front(), "password");
  EXPECT_EQ(keys[7], "refresh_token");
  EXPECT_EQ(keys.back(), "private_key");
}

TEST(Redact, SensitiveKeyMatching) {
  // Lowercase forms the uppercase inputs below must lower to, which puts sharp s, final sigma and
  // i with combining dot above on the list side.
  const std::vector<std::string> unicode_keys = {
      "stra\xc3\x9f"
      "e",
      "\xcf\x83\xce\xbf\xcf\x86\xce\xbf\xcf\x82", "key",
      "i\xcc\x87"
      "d"};
  const std::vector<std::string> none;
  struct row {
    const char* name;
    std::string key;
    std::span<const std::string> list;
    bool sensitive;
  };
  // Matching is whole-key after lowering only: no prefix, suffix or plural match, no trimming, and
  // no full case folding ("STRASSE" does not reach sharp s). An empty key or an empty list never
  // matches.
  const row cases[] = {
      {"exact", "password", qf::default_sensitive_keys(), true},
      {"capitalised", "Password", qf::default_sensitive_keys(), true},
      {"upper", "API_KEY", qf::default_sensitive_keys(), true},
      {"mixed", "Session_Id", qf::default_sensitive_keys(), true},
      {"prefix", "user_password", qf::default_sensitive_keys(), false},
      {"plural", "passwords", qf::default_sensitive_keys(), false},
      {"inner space", "pass word", qf::default_sensitive_keys(), false},
      {"trailing space", "password ", qf::default_sensitive_keys(), false},
      {"empty key", "", qf::default_sensitive_keys(), false},
      {"non-ascii key vs ascii list", "p\xc3\xa4ssword", qf::default_sensitive_keys(), false},
      {"empty list", "password", none, false},
      {"capital sharp s",
       "STRA\xe1\xba\x9e"
       "E",
       unicode_keys, true},  // U+1E9E lowers to U+00DF
      {"ss is not sharp s", "STRASSE", unicode_keys, false},
      {"final sigma", "\xce\xa3\xce\x9f\xce\xa6\xce\x9f\xce\xa3", unicode_keys, true},  // ΣΟΦΟΣ
      {"kelvin sign",
       "\xe2\x84\xaa"
       "EY",
       unicode_keys, true},  // U+212A lowers to k
      {"dotted capital i",
       "\xc4\xb0"
       "D",
       unicode_keys, true},  // U+0130 -> i + U+0307
      {"plain i", "ID", unicode_keys, false},
  };
  for (const row& c : cases) EXPECT_EQ(qf::is_sensitive_key(c.key, c.list), c.sensitive) << c.name;
}

// Lowering is context-sensitive for capital sigma: it becomes final sigma after a letter (looking
// past a case-ignorable such as an apostrophe) when no letter follows, and ordinary sigma
// otherwise. Ill-formed bytes pass through untouched.
TEST(Redact, UnicodeLower) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xc3\x84\xc3\x96\xc3\x9c", "\xc3\xa4\xc3\xb6\xc3\xbc"},  // ÄÖÜ
      {"\xce\xa3", "\xcf\x83"},                                  // lone Σ
      {"A\xce\xa3", "a\xcf\x82"},                                // final after a letter
      {"A\xce\xa3"
       "B",
       "a\xcf\x83"
       "b"},                         // not final inside a word
      {"A'\xce\xa3", "a'\xcf\x82"},  // past a case-ignorable
      {"\xff"
       "A\x80",
       "\xff"
       "a\x80"},  // ill-formed bytes kept
  };
  for (auto [in, want] : cases) EXPECT_EQ(qf::unicode_lower(in), want) << in;
}

// A sensitive key has its whole value replaced by the string "[REDACTED]" whatever its type: the
// integer under "token", the map under "Secret" (its contents never looked at) and even the empty
// list under "cookie". Values under other keys are searched inside lists and maps.
TEST(Redact, KeysAtEveryDepth) {
  Value v = Value::map(map_of({
      {"a", Value::list([] {
         qf::value_list l;
         l.push_back(Value::map(map_of({{"token", Value::integer(5)}, {"keep", Value::string("x")}})));
         return l;
       }())},
      {"Secret", Value::map(map_of({{"inner", Value::string("never inspected")}}))},
      {"cookie", Value::list({})},
      {"n", Value::null()},
  }));
  qf::redact_keys(v, qf::default_sensitive_keys());
  const FieldMap& m = v.as_map();
  // m[0] is "a"; its list's first element is the inner map whose "token" and "keep" are checked.
  const FieldMap& inner = m[0].value.as_list()[0].as_map();
  EXPECT_EQ(inner[0].value, Value::string("[REDACTED]"));
  EXPECT_EQ(inner[1].value, Value::string("x"));
  EXPECT_EQ(m[1].value, Value::string("[REDACTED]"));
  EXPECT_EQ(m[2].value, Value::string("[REDACTED]"));
  EXPECT_EQ(m[3].value, Value::null());
}

// Integers are matched as their decimal text. If any replacement happens the value becomes a
// string, even when "$0" rebuilds the same digits; with no match it stays an integer. Example:
// -12345 gives "-12345", \d{4} takes "1234", leaving "-****5".
TEST(Redact, PatternsOverValues) {
  const CompiledPatterns four = patterns({R"(\d{4})"}, "****");
  const CompiledPatterns whole = patterns({R"(\d+)"}, "$0");
  const CompiledPatterns any = patterns({R"(\d|true|null|e)"}, "#");
  struct row {
    const char* name;
    const CompiledPatterns& p;
    Value in;
    Value want;
  };
  // A big integer is matched only when its text is all digits. The 32-digit one gives eight runs
  // of four, so 32 stars, while "1.5e10000" is left whole even though it holds four digits in a
  // row. Floats, booleans and null are never matched.
  const row cases[] = {
      {"eight digits", four, Value::integer(12345678), Value::string("********")},
      {"three digits stay an integer", four, Value::integer(123), Value::integer(123)},
      {"negative", four, Value::integer(-12345), Value::string("-****5")},
      {"$0 keeps the digits but makes a string", whole, Value::integer(42), Value::string("42")},
      {"digit-only big integer", four, Value::big_integer("10000000000000000000000000000000"),
       Value::string("********************************")},
      {"big integer that is not digits", four, Value::big_integer("1.5e10000"), Value::big_integer("1.5e10000")},
      {"string", four, Value::string("card 1234-5678"), Value::string("card ****-****")},
      {"float untouched", any, Value::floating(1e100), Value::floating(1e100)},
      {"bool untouched", any, Value::boolean(true), Value::boolean(true)},
      {"null untouched", any, Value::null(), Value::null()},
  };
  for (const row& c : cases) {
    Value v = c.in;
    qf::redact_value_patterns(v, c.p);
    EXPECT_EQ(v, c.want) << c.name;
  }
}

// Expansion rules: $n and ${name} insert groups, and $$ inserts a dollar. An unbraced name runs as
// far as it can, so "$1x" asks for group "1x" and "$nums" for "nums", and a missing group yields
// empty text. A lone "$", "$-" or an unclosed "${" is copied literally, while "${}" yields empty
// text.
TEST(Redact, ReplacementExpansion) {
  struct row {
    const char* pattern;
    const char* replacement;
    const char* text;
    const char* want;
  };
  const row cases[] = {
      {R"((\d+))", "<$1>", "id 42", "id <42>"},
      {R"((\d+))", "$$", "id 42", "id $"},
      {R"((\d+))", "a$$1", "id 42", "id a$1"},
      {R"((\d+))", "${1}x", "id 42", "id 42x"},
      {R"((\d+))", "$1x", "id 42", "id "},  // the name is "1x": no such group
      {R"((\d+))", "$2", "id 42", "id "},   // no such group
      {R"((\d+))", "$0$0", "id 42", "id 4242"},
      {R"((?P<num>\d+))", "[$num]", "id 42", "id [42]"},
      {R"((?P<num>\d+))", "${num}s", "id 42", "id 42s"},
      {R"((?P<num>\d+))", "$nums", "id 42", "id "},
      {R"((\d+))", "$", "id 42", "id $"},  // a lone dollar is copied
      {R"((\d+))", "$-", "id 42", "id $-"},
      {R"((\d+))", "${1", "id 42", "id ${1"},  // unclosed brace: literal
      {R"((\d+))", "${}", "id 42", "id "},
      {R"((a)|(\d+))", "[$1]", "42", "[]"},  // group that took no part
      {R"(\d)", "#", "a1b22", "a#b##"},
      {R"(\d)", "\xc3\xa9", "1", "\xc3\xa9"},
  };
  for (const row& c : cases) {
    for (bool backtracking : {false, true}) {
      // The same expansion through both engines: force PCRE2 with a look-behind that always holds.
      const std::string text = backtracking ? std::string("(?<!\\x{10FFFF})") + c.pattern : c.pattern;
      const CompiledPattern p = pattern(text, backtracking);
      // Checking the kind confirms each pass really ran on the engine it claims, so both engines'
      // expansion is compared.
      EXPECT_EQ(p.kind(), backtracking ? CompiledPattern::engine::backtracking : CompiledPattern::engine::linear);
      auto r = qf::apply_pattern(p, c.text, c.replacement);
      EXPECT_EQ(r.value_or("<unchanged>"), c.want) << c.pattern << " / " << c.replacement << " bt=" << backtracking;
      // The same case through a compiled set, where the replacement is stored on the set rather
      // than passed per call.
      const CompiledPatterns set = patterns({text}, c.replacement, backtracking);
      EXPECT_EQ(applied(set, c.text), c.want) << c.pattern << " / " << c.replacement << " bt=" << backtracking;
    }
  }
}

// After an empty match the scan steps one whole code point, so a multi-byte character is copied
// intact and never split. Trace of "baaa" with a*: an empty match at 0 gives "-", "b" is copied,
// then "aaa" gives "-", and the empty match at the end right after it adds nothing.
TEST(Redact, EmptyMatchesStepOneCodePoint) {
  struct row {
    const char* name;
    const char* pattern;
    bool backtracking;
    const char* text;
    const char* want;
  };
  const row cases[] = {
      {"a* linear", "a*", false,
       "\xc3\xa9"
       "a\xc3\xa9",
       "-\xc3\xa9-\xc3\xa9-"},
      {"a* backtracking", "(?<!x)a*", true,
       "\xc3\xa9"
       "a\xc3\xa9",
       "-\xc3\xa9-\xc3\xa9-"},
      {"a* after a run", "a*", false, "baaa", "-b-"},
      {"a* after a run, backtracking", "(?<!x)a*", true, "baaa", "-b-"},
      {"empty pattern on CJK", "", false, "\xe6\x97\xa5\xe6\x9c\xac", "-\xe6\x97\xa5-\xe6\x9c\xac-"},
      {"empty pattern on emoji, backtracking", "(?=)", true, "\xf0\x9f\x99\x82", "-\xf0\x9f\x99\x82-"},
      {"look-ahead", "(?=x)", true, "\xc3\xa9x\xc3\xa9x", "\xc3\xa9-x\xc3\xa9-x"},
      {"empty text", "a*", false, "", "-"},
  };
  for (const row& c : cases) {
    auto r = qf::apply_pattern(pattern(c.pattern, c.backtracking), c.text, "-");
    EXPECT_EQ(r.value_or("<unchanged>"), c.want) << c.name;
  }
}

// Each pattern runs over the previous one's output. For "ab", "a" becomes "x" giving "xb", which
// "xb" then turns into "x". For the second set, "b" becomes "(b)" giving "a(b)", then "(" becomes
// "(()" giving "a(()b)".
TEST(Redact, SequentialPatternsSeePreviousOutput) {
  EXPECT_EQ(applied(patterns({"a", "xb"}, "x"), "ab"), "x");
  EXPECT_EQ(applied(patterns({"b", R"(\()"}, "($0)"), "ab"), "a(()b)");
  EXPECT_FALSE(qf::apply_patterns(patterns({"z", "y"}), "ab").has_value());
  EXPECT_TRUE(qf::apply_patterns(patterns({"a"}, "a"), "ab").has_value());  // replaced, even if equal
  EXPECT_FALSE(qf::apply_patterns(CompiledPatterns(), "ab").has_value());
}

// Keys are rewritten as well. When two keys collapse to the same text the later value (3) survives
// at the first key's position, ahead of "x"; nested maps get the same treatment.
TEST(Redact, RewrittenKeysCollapse) {
  Value v = Value::map(map_of({{"k1", Value::integer(1)},
                               {"x", Value::integer(2)},
                               {"k2", Value::integer(3)},
                               {"nested", Value::map(map_of({{"k9", Value::integer(4)}, {"k", Value::integer(5)}}))}}));
  qf::redact_value_patterns(v, patterns({R"(k\d)"}, "k"));
  const FieldMap want = map_of(
      {{"k", Value::integer(3)}, {"x", Value::integer(2)}, {"nested", Value::map(map_of({{"k", Value::integer(5)}}))}});
  EXPECT_EQ(v.as_map(), want);
}

// prepare_fields drops top-level "_quillframe_redacted" entries under both policies, but a nested
// one is kept and pattern-matched. A key redacted as sensitive is not pattern-matched afterwards
// ("hunter2" becomes "[REDACTED]", not digits replaced).
TEST(Redact, PrepareFields) {
  const CompiledPatterns digits = patterns({R"(\d)"}, "#");
  const std::vector<std::string> custom = {"user"};
  FieldMap fields = map_of({{"_quillframe_redacted", Value::boolean(true)},
                            {"user", Value::string("ann")},
                            {"password", Value::string("hunter2")},
                            {"n", Value::integer(7)},
                            {"inner", Value::map(map_of({{"_quillframe_redacted", Value::integer(1)}}))},
                            {"_quillframe_redacted", Value::null()}});
  // A nullopt key list means the default sensitive keys; the pointer supplies the patterns.
  qf::RedactionPolicy defaults{std::nullopt, &digits};
  EXPECT_EQ(qf::prepare_fields(fields, defaults),
            map_of({{"user", Value::string("ann")},
                    {"password", Value::string("[REDACTED]")},
                    {"n", Value::string("#")},
                    {"inner", Value::map(map_of({{"_quillframe_redacted", Value::string("#")}}))}}));
  // A given key list replaces the defaults entirely, so "password" is kept; a null pattern pointer
  // means no pattern work at all.
  qf::RedactionPolicy only_user{std::span<const std::string>(custom), nullptr};
  EXPECT_EQ(qf::prepare_fields(fields, only_user),
            map_of({{"user", Value::string("[REDACTED]")},
                    {"password", Value::string("hunter2")},
                    {"n", Value::integer(7)},
                    {"inner", Value::map(map_of({{"_quillframe_redacted", Value::integer(1)}}))}}));
}

// Fixed fields such as the message and logger name go through the patterns. A fixed field whose
// name is on the sensitive list, matched case-insensitively, has its whole text replaced instead.
TEST(Redact, NamedText) {
  const CompiledPatterns digits = patterns({R"(\d+)"}, "#");
  const std::vector<std::string> logger_only = {"Logger"};
  const qf::RedactionPolicy with_patterns{std::nullopt, &digits};
  const qf::RedactionPolicy sensitive_logger{std::span<const std::string>(logger_only), &digits};
  const qf::RedactionPolicy plain{};
  std::string scratch;
  // Each result is copied into a std::string right away, since the shared scratch buffer is passed
  // to every call.
  auto named = [&](qf::fixed_key k, std::string_view text, const qf::RedactionPolicy& p) {
    return std::string(qf::redact_named_text(k, text, p, scratch));
  };
  EXPECT_EQ(named(qf::fixed_key::message, "user 42", with_patterns), "user #");
  EXPECT_EQ(named(qf::fixed_key::logger, "app.42", with_patterns), "app.#");
  EXPECT_EQ(named(qf::fixed_key::logger, "app.42", sensitive_logger), "[REDACTED]");
  EXPECT_EQ(named(qf::fixed_key::message, "user 42", plain), "user 42");
}

// Compile errors carry errc::invalid_value and the engine's own message: RE2 refuses look-ahead,
// back-references and its size limit, and PCRE2 reports its parse position.
TEST(Redact, CompileErrorsAreTheEnginesOwn) {
  struct row {
    const char* pattern;
    bool backtracking;
    const char* message;
  };
  const row cases[] = {
      {"(", false, "missing ): ("},
      {"(", true, "Parsing error at position 1: missing closing parenthesis"},
      {"(?=x)", false, "invalid perl operator: (?="},
      {R"((a)\1)", false, "invalid escape sequence: \\1"},
      {R"(\pL{1000})", false, "Compiled regex exceeds size limit of 8388608 bytes."},
  };
  for (const row& c : cases) {
    auto r = qf::compile_pattern(c.pattern, c.backtracking);
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error().code, qf::errc::invalid_value);
    EXPECT_EQ(r.error().message, c.message) << c.pattern;
  }
  // Linear-only compilation refuses what only PCRE2 could take, even a pattern that is valid Perl
  // syntax.
  EXPECT_FALSE(qf::compile_linear_only("(?=x)").has_value());
  // Refused by RE2 for its size, taken by PCRE2 when backtracking is allowed.
  EXPECT_EQ(pattern(R"(\pL{1000})", true).kind(), CompiledPattern::engine::backtracking);
  // A set fails as a whole on its first bad pattern, reporting that pattern's error.
  auto set = qf::compile_patterns(std::vector<std::string>{"a", "(", "b"}, std::nullopt, false);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message, "missing ): (");
}

// When PCRE2 gives up, the whole text becomes "[REDACTED]", not the pattern's own "***". A map key
// is treated the same way as its value.
TEST(Redact, CatastrophicBacktrackingRedactsTheWholeValue) {
  // RE2 refuses the look-ahead; PCRE2 runs out of steps on the nested quantifier at the first
  // position. The trailing "b" keeps PCRE2's required-character check from failing early.
  const CompiledPatterns p = patterns({R"((?=(a+)+b))"}, "***", true);
  ASSERT_EQ(p[0].kind(), CompiledPattern::engine::backtracking);
  const std::string text = std::string(64, 'a') + "!b";
  EXPECT_EQ(applied(p, text), "[REDACTED]");
  Value key_and_value = Value::map(map_of({{text, Value::string(text)}, {"n", Value::integer(1)}}));
  qf::redact_value_patterns(key_and_value, p);
  EXPECT_EQ(key_and_value.as_map(), map_of({{"[REDACTED]", Value::string("[REDACTED]")}, {"n", Value::integer(1)}}));
}

// Patterns RE2 accepts compile as linear even when backtracking is allowed, so they never hit
// PCRE2's step limit. A 5000-'a' run ending in "!" simply does not match, while the same run at
// the end of the text matches as one span.
TEST(Redact, PatternsRe2AcceptsNeverReachPcre2) {
  // Exponential for a backtracking engine; RE2 takes it, so the value is matched, not redacted.
  for (const char* text : {R"((a+)+$)", R"((a|aa)+b)", R"((x+x+)+y)"}) {
    EXPECT_EQ(pattern(text, true).kind(), CompiledPattern::engine::linear) << text;
  }
  const CompiledPatterns p = patterns({R"((a+)+$)"}, "#", true);
  const std::string long_run = std::string(5000, 'a') + "!";
  EXPECT_FALSE(qf::apply_patterns(p, long_run).has_value());
  EXPECT_EQ(applied(p, "x" + std::string(5000, 'a')), "x#");
}

// One compiled set shared by four threads. For "id x N", \d+ turns N into "<N>". The look-behind
// pattern has no group 1, so its "<$1>" expands to "<>", giving "id <> <N>".
TEST(Redact, SharedPatternsAcrossThreads) {
  const CompiledPatterns p = patterns({R"((\d+))", R"((?<=id )x)"}, "<$1>", true);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = "id x " + std::to_string(i * (t + 1));
        if (applied(p, text) != "id <> <" + std::to_string(i * (t + 1)) + ">") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Config keys: absent means the defaults, present and empty means none, and a custom "ID" matches
// "id" case-insensitively. The configured patterns and replacement apply in every case.
TEST(Redact, RuntimeConfigPolicy) {
  const FieldMap fields = map_of({{"password", Value::string("p")}, {"id", Value::integer(42)}});
  auto config = [](std::optional<std::vector<std::string>> keys) {
    auto c = qf::RuntimeConfig::make({.sensitive_keys = std::move(keys), .patterns = {R"(\d+)"}, .replacement = "#"});
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  };
  EXPECT_EQ(qf::prepare_fields(fields, config(std::nullopt).policy()),
            map_of({{"password", Value::string("[REDACTED]")}, {"id", Value::string("#")}}));
  // Present and empty: no key is sensitive, not even the defaults.
  EXPECT_EQ(qf::prepare_fields(fields, config(std::vector<std::string>{}).policy()),
            map_of({{"password", Value::string("p")}, {"id", Value::string("#")}}));
  EXPECT_EQ(qf::prepare_fields(fields, config(std::vector<std::string>{"ID"}).policy()),
            map_of({{"password", Value::string("p")}, {"id", Value::string("[REDACTED]")}}));
}

// With no replacement given, a set uses "[REDACTED]", even when empty; an empty set still keeps a
// replacement it was given.
TEST(Redact, DefaultPatternSet) {
  const CompiledPatterns none;
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.replacement(), "[REDACTED]");
  EXPECT_EQ(patterns({"a"}).replacement(), "[REDACTED]");
  EXPECT_EQ(patterns({}, "x").replacement(), "x");
}

}  // namespace
