// The console writers and renderer on arbitrary bytes. Whatever the input, the output is valid
// UTF-8 and holds no character of the escape set (C0, DEL, C1 and the bidirectional controls) raw:
// the only escape characters in a line are the renderer's own color and reset sequences, and the
// only line feeds are the ones that open the stack and exception blocks. Quoted texts decode back
// to their input, and bare keys are exactly the keys that are safe to show bare.
#include <algorithm>
#include <cctype>
#include <string>

#include "core/levels.h"
#include "core/render/console.h"
#include "fuzz_support.h"

namespace {

using namespace qf;
using qf::fuzz::next_code_point;

// The escape set, restated from the renderer's contract.
bool escape_set(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Valid UTF-8 with no raw escape-set character, except a line feed followed by two spaces when
// `blocks` allows it.
void check_terminal_safe(std::string_view out, std::string_view input, bool blocks = false) {
  char32_t cp;
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t at = i;
    QF_FUZZ_CHECK(next_code_point(out, i, cp), out, input);
    if (blocks && cp == '\n' && out.substr(i, 2) == "  ") continue;
    if (escape_set(cp)) fuzz::fail("raw escape-set character in the output", out.substr(at), input);
  }
}

// Reads a write_quoted text back: \" \\ \t \n \r \xHH \uHHHH..., everything else as it stands.
std::string unquote(std::string_view q, std::string_view input) {
  QF_FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q, input);
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      QF_FUZZ_CHECK(q[i] != '"', q, input);
      out += q[i];
      continue;
    }
    QF_FUZZ_CHECK(++i < q.size(), q, input);
    const char e = q[i];
    if (e == '"' || e == '\\') {
      out += e;
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 'x' || e == 'u') {
      std::size_t j = i + 1;
      char32_t v = 0;
      // Every escaped character above U+00FF is below U+10000, so its escape has exactly four digits.
      while (j < q.size() && j < i + 1 + (e == 'x' ? 2 : 4) && std::isxdigit(static_cast<unsigned char>(q[j]))) {
        QF_FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(q[j])), q, input);  // lower-case hex
        v = v * 16 +
            static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(q[j])) ? q[j] - '0' : q[j] - 'a' + 10);
        ++j;
      }
      QF_FUZZ_CHECK(j - i - 1 == (e == 'x' ? 2u : 4u), q, input);
      // \xHH stands for a character below U+0100, or for a byte that was not well-formed UTF-8;
      // \uHHHH for a character at or above U+0100.
      if (e == 'x') {
        out += static_cast<char>(v);  // resolved against the input below
      } else {
        QF_FUZZ_CHECK(v >= 0x100 && escape_set(v), q, input);
        fuzz::append_utf8(out, v);
      }
      i = j - 1;
    } else {
      fuzz::fail("unknown escape in a quoted text", q, input);
    }
  }
  return out;
}

// The input as unquote() reads it back: characters below U+0100 that get \x escapes come back as
// their single byte, and so do bytes that are not well-formed UTF-8.
std::string as_read_back(std::string_view s) {
  std::string out;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!next_code_point(s, i, cp)) {
      out += s[i++];
    } else if (cp < 0x100 && escape_set(cp) && cp != '\t' && cp != '\n' && cp != '\r') {
      out += static_cast<char>(cp);
    } else {
      out += s.substr(at, i - at);
    }
  }
  return out;
}

bool bare_key_ok(std::string_view key, bool nested) {
  if (key.empty()) return false;
  char32_t cp;
  for (std::size_t i = 0; i < key.size();) {
    if (!next_code_point(key, i, cp)) return false;
    if (escape_set(cp) || unicode_space(cp) || cp == '"' || cp == '=' || cp == '\\') return false;
    if (nested && (cp == ',' || cp == ':' || cp == '{' || cp == '}')) return false;
  }
  return true;
}

void check_writers(std::string_view text, bool nested) {
  std::string out;
  write_onto(out, [&](line_out& o) { write_plain(o, text); });
  check_terminal_safe(out, text);
  if (fuzz::valid_utf8(text)) {
    bool clean = true;
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
      next_code_point(text, i, cp);
      clean = clean && !escape_set(cp);
    }
    if (clean) QF_FUZZ_CHECK(out == text, out, text);  // nothing safe is escaped
  }

  out.clear();
  write_onto(out, [&](line_out& o) { write_quoted(o, text); });
  check_terminal_safe(out, text);
  QF_FUZZ_CHECK(unquote(out, text) == as_read_back(text), out, text);

  out.clear();
  write_onto(out, [&](line_out& o) { write_key(o, text, nested); });
  check_terminal_safe(out, text);
  if (bare_key_ok(text, nested)) {
    QF_FUZZ_CHECK(out == text, out, text);
  } else {
    QF_FUZZ_CHECK(unquote(out, text) == as_read_back(text), out, text);
  }

  out.clear();
  write_onto(out, [&](line_out& o) { write_block(o, text); });
  check_terminal_safe(out, text, true);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  std::size_t feeds = 0;
  for (char c : out) feeds += c == '\n';
  QF_FUZZ_CHECK(feeds == lines && out.starts_with("\n  "), out, text);
}

void check_record(FuzzedDataProvider& in) {
  fuzz::tree_options opts;
  opts.utf8_texts = in.ConsumeBool();
  FieldMap fields;
  for (int n = in.ConsumeIntegralInRange(0, 5); n > 0 && in.remaining_bytes() > 0; --n) {
    const char* fixed[] = {"exception", "stack", "level", "message", "service", "timestamp"};
    std::string key = in.ConsumeBool() ? fixed[in.ConsumeIntegralInRange(0, 5)] : fuzz::fuzz_text(in, opts, 12);
    fields.put_field(std::move(key), fuzz::fuzz_value(in, opts));
  }
  const std::string level =
      in.ConsumeBool() ? std::string(in.PickValueInArray({"critical", "error", "warning", "debug", "info", "notice"}))
                       : fuzz::fuzz_text(in, opts, 12);
  const std::string timestamp = fuzz::fuzz_text(in, opts, 30);
  const std::string stack = fuzz::fuzz_text(in, opts);
  const bool with_stack = in.ConsumeBool();
  const bool colors = in.ConsumeBool();
  const std::string message = fuzz::fuzz_text(in, opts, 200);

  // The line feeds the line may hold: one per line of the stack block and of the exception block.
  auto lines_of = [](std::string_view t) { return 1 + static_cast<std::size_t>(std::ranges::count(t, '\n')); };
  std::size_t feeds = with_stack ? lines_of(stack) : 0;
  if (const Value* e = fields.get("exception"); e != nullptr && e->is(Value::kind::Str)) feeds += lines_of(e->as_str());

  RecordParts parts{std::move(fields), "logger", level, "svc", message, timestamp, std::nullopt};
  if (with_stack) parts.stack = stack;
  const RedactionPolicy policy;
  const std::string line = render_console_record(std::move(parts), policy, colors);

  // The fixed head: escaped timestamp, the level's color, the bracketed padded level, the reset.
  std::string head;
  write_onto(head, [&](line_out& o) { write_plain(o, timestamp); });
  head += ' ';
  const std::string normalized = normalize_level(level);
  if (colors) head += level_color(normalized);
  head += '[';
  write_onto(head, [&](line_out& o) { write_padded_level(o, normalized); });
  head += ']';
  if (colors) head += "\x1b[0m";
  head += ' ';
  QF_FUZZ_CHECK(line.starts_with(head), line, head);
  check_terminal_safe(std::string_view(line).substr(head.size()), message, true);
  QF_FUZZ_CHECK(static_cast<std::size_t>(std::ranges::count(line, '\n')) == feeds, line, message);
  std::string bare_head = head;
  if (colors) {
    const std::string color(level_color(normalized));
    QF_FUZZ_CHECK(color.empty() || (color.starts_with("\x1b[") && color.ends_with("m")), color);
    bare_head.erase(bare_head.find("\x1b[0m"), 4);
    if (!color.empty()) bare_head.erase(bare_head.find(color), color.size());
  }
  check_terminal_safe(bare_head, level);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    const bool nested = in.ConsumeBool();
    check_writers(in.ConsumeRemainingBytesAsString(), nested);
  } else {
    check_record(in);
  }
  return 0;
}
