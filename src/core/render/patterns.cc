#include "core/render/patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <format>
#include <vector>

#include "core/utf8.h"

namespace qf {

// ---- compiled patterns -----------------------------------------------------------------------

struct CompiledPattern::impl {
  engine kind = engine::linear;
  std::unique_ptr<const RE2> linear;
  pcre2_code* code = nullptr;
  pcre2_match_context* limits = nullptr;  // read-only while searching, so shared by all threads
  std::size_t groups = 0;

  impl() = default;
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;
  ~impl() {
    pcre2_match_context_free(limits);
    pcre2_code_free(code);
  }
};

CompiledPattern::engine CompiledPattern::kind() const noexcept { return impl_->kind; }
std::size_t CompiledPattern::group_count() const noexcept { return impl_->groups; }

int CompiledPattern::group_index(std::string_view name) const noexcept {
  if (impl_->kind == engine::linear) {
    const auto& names = impl_->linear->NamedCapturingGroups();
    const auto it = names.find(std::string(name));
    return it == names.end() ? -1 : it->second;
  }
  if (name.find('\0') != std::string_view::npos) return -1;  // no group is named so; PCRE2 would stop at it
  const std::string z(name);                                 // PCRE2 wants a terminated name
  const int n = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
  return n < 0 ? -1 : n;
}

namespace {

// Bounds the memory of one backtracking search the way the step limit bounds its time; a search
// that needs more fails, and the value is redacted whole.
constexpr PCRE2_SIZE backtracking_heap_limit_kib = 64 * 1024;

// Whether the pattern uses \C outside \Q...\E. \C matches a single byte, so a match (and the
// text a replacement keeps or drops) could end inside a character and the rendered line would no
// longer be UTF-8; both engines refuse it.
bool uses_any_byte(std::string_view p) noexcept {
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    if (p[i + 1] == 'C') return true;
    if (p[i + 1] == 'Q') {
      const std::size_t end = p.find("\\E", i + 2);
      if (end == std::string_view::npos) return false;
      i = end;
    }
    ++i;  // past the escaped character
  }
  return false;
}

result<CompiledPattern> compile_re2(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);  // the core never prints; the error comes back by value
  auto re = std::make_unique<const RE2>(text, options);
  if (!re->ok()) {
    if (re->error_code() == RE2::ErrorPatternTooLarge) {
      return fail(errc::invalid_value,
                  std::format("Compiled regex exceeds size limit of {} bytes.", options.max_mem()));
    }
    return fail(errc::invalid_value, re->error());
  }
  if (uses_any_byte(text)) return fail(errc::invalid_value, "invalid escape sequence: \\C");
  auto p = std::make_shared<CompiledPattern::impl>();
  p->kind = CompiledPattern::engine::linear;
  p->groups = static_cast<std::size_t>(re->NumberOfCapturingGroups());
  p->linear = std::move(re);
  return CompiledPattern(std::move(p));
}

result<CompiledPattern> compile_pcre2(std::string_view text) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  auto p = std::make_shared<CompiledPattern::impl>();
  p->kind = CompiledPattern::engine::backtracking;
  p->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C,
                          &code, &offset, nullptr);
  if (p->code == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(code, message.data(), message.size());
    return fail(errc::invalid_value,
                std::format("Parsing error at position {}: {}", offset, reinterpret_cast<const char*>(message.data())));
  }
  p->limits = pcre2_match_context_create(nullptr);
  if (p->limits == nullptr) return fail(errc::no_memory, "out of memory");
  pcre2_set_match_limit(p->limits, backtracking_match_limit);
  pcre2_set_heap_limit(p->limits, backtracking_heap_limit_kib);
  std::uint32_t groups = 0;
  pcre2_pattern_info(p->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  p->groups = groups;
  return CompiledPattern(std::move(p));
}

}  // namespace

result<CompiledPattern> compile_linear_only(std::string_view text) { return compile_re2(text); }

result<CompiledPattern> compile_pattern(std::string_view text, bool allow_backtracking) {
  auto linear = compile_re2(text);
  if (linear || !allow_backtracking) return linear;
  return compile_pcre2(text);
}

// ---- replacement templates -------------------------------------------------------------------

namespace {

// One piece of an expanded replacement: a literal run of the template, or a capture group.
struct piece {
  std::uint32_t offset;  // literal: position in the template
  std::uint32_t length;  // literal: byte count
  int group;             // -1: literal; otherwise the group whose text is inserted
};

// A replacement template resolved against one pattern's groups. References to groups the pattern
// lacks are dropped (they expand to nothing).
struct expansion {
  std::vector<piece> pieces;
  int max_group = 0;  // the highest group a search must report (0: the match alone)
};

constexpr bool is_name_byte(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A group reference: all digits is a number, anything else a name.
int resolve_group(const CompiledPattern& pattern, std::string_view ref) {
  if (!ref.empty() && std::ranges::all_of(ref, [](char c) { return c >= '0' && c <= '9'; })) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), n);
    if (ec != std::errc() || n > pattern.group_count()) return -1;
    return static_cast<int>(n);
  }
  return pattern.group_index(ref);
}

// The reference after a `$` at `at`; sets `end` past it. Empty optional: not a reference.
std::optional<std::string_view> reference_at(std::string_view t, std::size_t at, std::size_t* end) {
  std::size_t i = at + 1;
  if (i < t.size() && t[i] == '{') {
    const std::size_t close = t.find('}', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    *end = close + 1;
    return t.substr(i + 1, close - i - 1);
  }
  std::size_t j = i;
  while (j < t.size() && is_name_byte(t[j])) ++j;
  if (j == i) return std::nullopt;
  *end = j;
  return t.substr(i, j - i);
}

expansion parse_expansion(const CompiledPattern& pattern, std::string_view t) {
  expansion x;
  auto literal = [&](std::size_t from, std::size_t to) {
    if (to > from) x.pieces.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from), -1});
  };
  std::size_t run = 0;  // start of the pending literal run
  for (std::size_t i = t.find('$'); i != std::string_view::npos; i = t.find('$', i)) {
    if (i + 1 < t.size() && t[i + 1] == '$') {  // "$$": one literal dollar
      literal(run, i + 1);
      run = i += 2;
      continue;
    }
    std::size_t end = 0;
    const auto ref = reference_at(t, i, &end);
    if (!ref) {  // a lone `$` is copied as it is
      ++i;
      continue;
    }
    literal(run, i);
    if (const int g = resolve_group(pattern, *ref); g >= 0) {
      x.pieces.push_back({0, 0, g});
      x.max_group = std::max(x.max_group, g);
    }
    run = i = end;
  }
  literal(run, t.size());
  return x;
}

// Group spans of one match as byte offsets into the searched text; npos marks an unset group.
struct span_pair {
  std::size_t begin;
  std::size_t end;
};
constexpr std::size_t unset = static_cast<std::size_t>(-1);

void expand(const expansion& x, std::string_view templ, std::string_view text, std::span<const span_pair> groups,
            std::string& out) {
  for (const piece& p : x.pieces) {
    if (p.group < 0) {
      out.append(templ.substr(p.offset, p.length));
    } else if (static_cast<std::size_t>(p.group) < groups.size()) {
      const span_pair g = groups[static_cast<std::size_t>(p.group)];
      if (g.begin != unset) out.append(text.substr(g.begin, g.end - g.begin));
    }
  }
}

// Length of the code point starting at `i` (1 for a byte that does not start a well-formed one),
// so an empty match never leaves the next search inside a character.
std::size_t code_point_length(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = decode_utf8(s, i).len;
  return n == 0 ? 1 : n;
}

// The match loop both engines share. `search(from, groups)` reports the leftmost match at or
// after `from` (true), no match (false), or a failure (nullopt).
template <class Search>
std::optional<std::string> replace_all(std::string_view text, const expansion& x, std::string_view templ,
                                       std::span<span_pair> groups, Search&& search) {
  std::string out;
  std::size_t copied = 0;        // text before this position is already in `out`
  std::size_t last_end = unset;  // end of the previous replaced match
  bool changed = false;
  for (std::size_t from = 0; from <= text.size();) {
    const std::optional<bool> found = search(from, groups);
    if (!found) return std::string(redacted_text);
    if (!*found) break;
    const auto [begin, end] = groups[0];
    if (begin == end && begin < text.size() && is_continuation_byte(text[begin])) {
      // RE2 tests empty-width assertions such as \B at every byte, so it can report an empty
      // match inside a character; inserting there would split it. Resume at the next character.
      from = begin + 1;
      while (from < text.size() && is_continuation_byte(text[from])) ++from;
      continue;
    }
    if (begin == end && end == last_end) {
      // An empty match right where the previous match ended is not a match of its own.
      if (end >= text.size()) break;
      from = end + code_point_length(text, end);
      continue;
    }
    if (!changed) out.reserve(text.size() + templ.size());
    out.append(text.substr(copied, begin - copied));
    expand(x, templ, text, groups, out);
    copied = last_end = end;
    changed = true;
    if (begin != end) {
      from = end;
    } else if (end >= text.size()) {
      break;
    } else {
      from = end + code_point_length(text, end);
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> replace_linear(const RE2& re, std::string_view text, const expansion& x,
                                          std::string_view templ) {
  const std::size_t n = static_cast<std::size_t>(x.max_group) + 1;
  std::array<span_pair, 8> small_groups;
  std::array<absl::string_view, 8> small_subs;
  std::vector<span_pair> big_groups;
  std::vector<absl::string_view> big_subs;
  std::span<span_pair> groups(small_groups.data(), n);
  std::span<absl::string_view> subs(small_subs.data(), n);
  if (n > small_groups.size()) {
    big_groups.resize(n);
    big_subs.resize(n);
    groups = big_groups;
    subs = big_subs;
  }
  const absl::string_view input(text.data(), text.size());
  return replace_all(text, x, templ, groups, [&](std::size_t from, std::span<span_pair> g) -> std::optional<bool> {
    if (!re.Match(input, from, input.size(), RE2::UNANCHORED, subs.data(), static_cast<int>(subs.size()))) {
      return false;
    }
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (subs[i].data() == nullptr) {
        g[i] = {unset, unset};
      } else {
        const auto b = static_cast<std::size_t>(subs[i].data() - input.data());
        g[i] = {b, b + subs[i].size()};
      }
    }
    return true;
  });
}

// Match data for this thread's backtracking searches: never shared between two searches at once,
// and kept between values so a steady stream of records does not allocate it each time.
class match_scratch {
 public:
  match_scratch() = default;
  match_scratch(const match_scratch&) = delete;
  match_scratch& operator=(const match_scratch&) = delete;
  ~match_scratch() { pcre2_match_data_free(data_); }

  pcre2_match_data* get(std::uint32_t pairs) {
    if (data_ != nullptr && pairs_ >= pairs) return data_;
    pcre2_match_data_free(data_);
    data_ = pcre2_match_data_create(pairs, nullptr);
    pairs_ = data_ != nullptr ? pairs : 0;
    return data_;
  }

  // Drops the backtracking frames a heavy search left behind, so an idle thread does not keep them.
  void trim() {
    if (data_ != nullptr && pcre2_get_match_data_heapframes_size(data_) > retained_frames_limit) {
      pcre2_match_data_free(data_);
      data_ = nullptr;
      pairs_ = 0;
    }
  }

 private:
  static constexpr PCRE2_SIZE retained_frames_limit = 1 << 20;
  pcre2_match_data* data_ = nullptr;
  std::uint32_t pairs_ = 0;
};

thread_local match_scratch scratch;

std::optional<std::string> replace_backtracking(const CompiledPattern::impl& p, std::string_view text,
                                                const expansion& x, std::string_view templ) {
  const auto pairs = static_cast<std::uint32_t>(p.groups + 1);
  pcre2_match_data* md = scratch.get(pairs);
  if (md == nullptr) return std::string(redacted_text);
  const std::size_t n = static_cast<std::size_t>(x.max_group) + 1;
  std::array<span_pair, 8> small_groups;
  std::vector<span_pair> big_groups;
  std::span<span_pair> groups(small_groups.data(), n);
  if (n > small_groups.size()) {
    big_groups.resize(n);
    groups = big_groups;
  }
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::uint32_t options = 0;  // the first search checks the text's UTF-8; later ones need not
  auto r = replace_all(text, x, templ, groups, [&](std::size_t from, std::span<span_pair> g) -> std::optional<bool> {
    const int rc = pcre2_match(p.code, subject, text.size(), from, options, md, p.limits);
    options = PCRE2_NO_UTF_CHECK;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return std::nullopt;  // step, heap or UTF failure: the value is redacted whole
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // \K can report a match that starts after its end or before the search start; such a match
    // cannot be replaced sensibly, so it counts as a failure.
    if (ov[0] > ov[1] || ov[0] < from) return std::nullopt;
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (i >= pairs || ov[2 * i] == PCRE2_UNSET) {
        g[i] = {unset, unset};
      } else {
        g[i] = {ov[2 * i], ov[2 * i + 1]};
      }
    }
    return true;
  });
  scratch.trim();
  return r;
}

std::optional<std::string> apply_expansion(const CompiledPattern& pattern, std::string_view text, const expansion& x,
                                           std::string_view templ) {
  const CompiledPattern::impl& p = pattern.state();
  if (p.kind == CompiledPattern::engine::linear) return replace_linear(*p.linear, text, x, templ);
  return replace_backtracking(p, text, x, templ);
}

}  // namespace

std::optional<std::string> apply_pattern(const CompiledPattern& pattern, std::string_view text,
                                         std::string_view replacement) {
  return apply_expansion(pattern, text, parse_expansion(pattern, replacement), replacement);
}

// ---- pattern sets ----------------------------------------------------------------------------

std::uint64_t next_policy_id() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct CompiledPatterns::impl {
  std::uint64_t id = next_policy_id();
  std::vector<CompiledPattern> patterns;
  std::vector<expansion> expansions;  // the replacement resolved against each pattern's groups
  std::string replacement;
};

namespace {
const std::string& default_replacement() {
  static const std::string text(redacted_text);
  return text;
}
}  // namespace

CompiledPatterns::CompiledPatterns() noexcept = default;
CompiledPatterns::CompiledPatterns(std::shared_ptr<const impl> p) noexcept
    : impl_(std::move(p)), size_(impl_ ? impl_->patterns.size() : 0) {}
std::uint64_t CompiledPatterns::id() const noexcept { return impl_ ? impl_->id : 0; }
const CompiledPattern& CompiledPatterns::operator[](std::size_t i) const noexcept { return impl_->patterns[i]; }
const std::string& CompiledPatterns::replacement() const noexcept {
  return impl_ ? impl_->replacement : default_replacement();
}

namespace {

template <class Compile>
result<CompiledPatterns> compile_all(std::span<const std::string> texts, std::optional<std::string_view> replacement,
                                     Compile&& compile) {
  auto p = std::make_shared<CompiledPatterns::impl>();
  p->replacement = replacement ? std::string(*replacement) : std::string(redacted_text);
  p->patterns.reserve(texts.size());
  p->expansions.reserve(texts.size());
  for (const std::string& text : texts) {
    auto c = compile(text);
    if (!c) return std::unexpected(std::move(c.error()));
    p->expansions.push_back(parse_expansion(*c, p->replacement));
    p->patterns.push_back(std::move(*c));
  }
  return CompiledPatterns(std::move(p));
}

}  // namespace

result<CompiledPatterns> compile_patterns(std::span<const std::string> texts,
                                          std::optional<std::string_view> replacement, bool allow_backtracking) {
  return compile_all(texts, replacement, [&](std::string_view t) { return compile_pattern(t, allow_backtracking); });
}

result<CompiledPatterns> compile_patterns_linear_only(std::span<const std::string> texts,
                                                      std::optional<std::string_view> replacement) {
  return compile_all(texts, replacement, [](std::string_view t) { return compile_linear_only(t); });
}

std::optional<std::string> apply_patterns(const CompiledPatterns& patterns, std::string_view text) {
  std::optional<std::string> current;
  if (patterns.empty()) return current;
  const CompiledPatterns::impl& p = patterns.state();
  for (std::size_t i = 0; i < p.patterns.size(); ++i) {
    auto next =
        apply_expansion(p.patterns[i], current ? std::string_view(*current) : text, p.expansions[i], p.replacement);
    if (next) current = std::move(next);
  }
  return current;
}

}  // namespace qf
