// The `$` replacement expansion against a reference written from its rules, on both engines. The
// patterns match the whole text exactly once with groups whose spans are known from the text alone
// (first character, middle, last character; or up to ten single characters and the rest), so the
// expected output is the expansion of the fuzzed template over those spans:
//   $n, ${n}: group n ("" when unset or beyond the pattern's groups); $name, ${name}: the named
//   group (the name is the longest run of letters, digits and underscores); $$: "$"; a `$`
//   followed by anything else, or a `${` without its `}`, is copied as it is.
#include <optional>
#include <string>
#include <vector>

#include "core/render/redact.h"
#include "fuzz_support.h"

namespace {

using namespace qf;

struct shape {
  const char* pattern;             // RE2 syntax; the backtracking form adds a look-ahead RE2 refuses
  std::vector<std::string> names;  // names[i]: the name of group i + 1, or ""
};

const shape shapes[] = {
    {R"((?s)\A(?P<first>.)(.*?)(?P<last>.)?\z)", {"first", "", "last"}},
    {R"((?s)\A(.)(.)?(.)?(.)?(.)?(.)?(.)?(.)?(.)?(.)?(?P<rest>.*)\z)",
     {"", "", "", "", "", "", "", "", "", "", "rest"}},
};

struct compiled_shape {
  CompiledPattern linear;
  CompiledPattern backtracking;
};

const std::vector<compiled_shape>& compiled() {
  static const std::vector<compiled_shape> all = [] {
    std::vector<compiled_shape> v;
    for (const shape& s : shapes) {
      auto lin = compile_linear_only(s.pattern);
      auto bt = compile_pattern(std::string("(?=[\\s\\S])") + s.pattern, true);
      if (!lin || !bt || bt->kind() != CompiledPattern::engine::backtracking) fuzz::fail("shape does not compile");
      v.push_back({*lin, *bt});
    }
    return v;
  }();
  return all;
}

using group_texts = std::vector<std::optional<std::string>>;  // [0] is the whole match

std::vector<std::string> code_points(std::string_view s) {
  std::vector<std::string> out;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    fuzz::next_code_point(s, i, cp);  // the text is well-formed
    out.emplace_back(s.substr(at, i - at));
  }
  return out;
}

group_texts spans_of(std::size_t which, std::string_view text) {
  const auto cps = code_points(text);
  group_texts g{std::string(text)};
  if (which == 0) {
    g.push_back(cps[0]);
    std::string mid;
    for (std::size_t i = 1; i + 1 < cps.size(); ++i) mid += cps[i];
    g.push_back(mid);
    g.push_back(cps.size() >= 2 ? std::optional<std::string>(cps.back()) : std::nullopt);
  } else {
    std::size_t i = 0;
    for (; i < 10; ++i) g.push_back(i < cps.size() ? std::optional<std::string>(cps[i]) : std::nullopt);
    std::string rest;
    for (; i < cps.size(); ++i) rest += cps[i];
    g.push_back(rest);
  }
  return g;
}

bool name_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::string group_ref(std::string_view ref, const group_texts& g, const shape& s) {
  const bool number = !ref.empty() && std::ranges::all_of(ref, [](char c) { return c >= '0' && c <= '9'; });
  std::size_t n = 0;
  if (number) {
    std::string_view digits = ref;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 3) return "";
    for (char c : digits) n = n * 10 + static_cast<std::size_t>(c - '0');
  } else {
    const auto it = std::ranges::find(s.names, ref);
    if (ref.empty() || it == s.names.end()) return "";
    n = static_cast<std::size_t>(it - s.names.begin()) + 1;
  }
  return n < g.size() && g[n] ? *g[n] : "";
}

std::string reference_expand(std::string_view t, const group_texts& g, const shape& s) {
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '$') {
      out += t[i++];
    } else if (i + 1 < t.size() && t[i + 1] == '$') {
      out += '$';
      i += 2;
    } else if (i + 1 < t.size() && t[i + 1] == '{') {
      const std::size_t close = t.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += t[i++];
        continue;
      }
      out += group_ref(t.substr(i + 2, close - i - 2), g, s);
      i = close + 1;
    } else {
      std::size_t j = i + 1;
      while (j < t.size() && name_byte(t[j])) ++j;
      if (j == i + 1) {
        out += t[i++];
        continue;
      }
      out += group_ref(t.substr(i + 1, j - i - 1), g, s);
      i = j;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t which = in.ConsumeIntegralInRange<std::size_t>(0, std::size(shapes) - 1);
  const std::string text = fuzz::repaired_utf8(in.ConsumeRandomLengthString(64));
  const std::string templ = in.ConsumeRemainingBytesAsString();
  const compiled_shape& c = compiled()[which];
  for (const CompiledPattern* p : {&c.linear, &c.backtracking}) {
    const auto got = apply_pattern(*p, text, templ);
    if (text.empty()) {
      QF_FUZZ_CHECK(!got, *got, templ);  // nothing to match
      continue;
    }
    const std::string want = reference_expand(templ, spans_of(which, text), shapes[which]);
    if (!got || *got != want) {
      std::fprintf(stderr, "shape %zu, engine %s\n", which, p == &c.linear ? "linear" : "backtracking");
      fuzz::dump("text", text);
      fuzz::dump("template", templ);
      fuzz::fail("expansion differs from the reference (got, want)", got ? *got : "(no match)", want);
    }
  }
  return 0;
}
