// Redaction over random patterns and random text, with both engines. Whatever the pattern, a
// search ends (the backtracking engine within its step limit; libFuzzer's -timeout catches a
// hang), and on well-formed UTF-8 text with a well-formed replacement the result is well-formed
// UTF-8: no match, no group reference and no step past an empty match may split a character.
// Key redaction is checked on random trees: every value under a sensitive key, at any depth, is
// "[REDACTED]", and a key always matches itself and its ASCII case variants.
#include <string>
#include <vector>

#include "core/render/redact.h"
#include "fuzz_support.h"

namespace {

using namespace qf;

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool all_utf8(const Value& v) {
  switch (v.type()) {
    case Value::kind::Str: return fuzz::valid_utf8(v.as_str());
    case Value::kind::List:
      for (const Value& e : v.as_list()) {
        if (!all_utf8(e)) return false;
      }
      return true;
    case Value::kind::Map:
      for (const field& f : v.as_map()) {
        if (!fuzz::valid_utf8(f.key) || !all_utf8(f.value)) return false;
      }
      return true;
    default: return true;
  }
}

void check_keys_redacted(const Value& v, std::span<const std::string> keys) {
  if (v.is(Value::kind::List)) {
    for (const Value& e : v.as_list()) check_keys_redacted(e, keys);
  } else if (v.is(Value::kind::Map)) {
    for (const field& f : v.as_map()) {
      if (is_sensitive_key(f.key, keys)) {
        QF_FUZZ_CHECK(f.value.is(Value::kind::Str) && f.value.as_str() == redacted_text, f.key);
      } else {
        check_keys_redacted(f.value, keys);
      }
    }
  }
}

void check_patterns(FuzzedDataProvider& in) {
  const bool backtracking = in.ConsumeBool();
  std::vector<std::string> texts;
  for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) texts.push_back(in.ConsumeRandomLengthString(24));
  const std::string replacement = fuzz::repaired_utf8(in.ConsumeRandomLengthString(16));
  const std::string text = fuzz::repaired_utf8(in.ConsumeRandomLengthString(256));
  auto patterns = compile_patterns(texts, replacement, backtracking);
  if (!patterns) {
    QF_FUZZ_CHECK(!patterns.error().message.empty(), texts[0]);
    return;
  }
  auto show = [&] {
    std::fprintf(stderr, "backtracking %d\n", backtracking);
    for (const std::string& t : texts) fuzz::dump("pattern", t);
    fuzz::dump("replacement", replacement);
    fuzz::dump("text", text);
  };
  for (std::size_t i = 0; i < patterns->size(); ++i) {
    const auto one = apply_pattern((*patterns)[i], text, replacement);
    if (one && !fuzz::valid_utf8(*one)) show(), fuzz::fail("a pattern split a character", *one, texts[i]);
  }
  const auto all = apply_patterns(*patterns, text);
  if (all && !fuzz::valid_utf8(*all)) show(), fuzz::fail("the patterns split a character", *all);

  fuzz::tree_options opts;
  opts.utf8_texts = true;
  Value tree = fuzz::fuzz_value(in, opts);
  redact_value_patterns(tree, *patterns);
  if (!all_utf8(tree)) show(), fuzz::fail("redacting a tree split a character");
}

void check_keys(FuzzedDataProvider& in) {
  fuzz::tree_options opts;
  opts.utf8_texts = in.ConsumeBool();
  std::vector<std::string> keys;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) keys.push_back(fuzz::fuzz_text(in, opts, 12));
  for (const std::string& k : keys) {
    QF_FUZZ_CHECK(is_sensitive_key(k, keys), k);
    QF_FUZZ_CHECK(is_sensitive_key(ascii_upper(k), keys), k);
  }
  Value tree = fuzz::fuzz_value(in, opts);
  const bool custom = in.ConsumeBool();
  const std::span<const std::string> list = custom ? std::span<const std::string>(keys) : default_sensitive_keys();
  redact_keys(tree, list);
  check_keys_redacted(tree, list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    check_patterns(in);
  } else {
    check_keys(in);
  }
  return 0;
}
