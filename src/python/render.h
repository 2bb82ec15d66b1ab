// The standalone render functions: JSON and console lines from a fields dict, with value patterns
// compiled per call or taken from a `RedactionConfig`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/render/record.h"
#include "core/render/redact.h"
#include "python/binding.h"
#include "python/held_cache.h"

namespace qf::py {

// The arguments of a standalone render call (and of the writer's render_enqueue_json, which renders
// as they do), taken in signature order so that the first argument of a wrong type is the one
// reported.
struct render_args {
  PyObject* fields = nullptr;
  text_view logger;
  text_view level;
  text_view service;
  text_view message;
  bool colors = false;
  const CompiledPatterns* config = nullptr;
  std::optional<text_view> timestamp;
  std::optional<std::vector<std::string>> sensitive_keys;
  std::optional<std::vector<std::string>> sensitive_patterns;
  std::optional<text_view> stack;
  std::optional<text_view> pattern_replacement;
};

// The leading parameters every such call shares, and what takes them.
inline constexpr std::array<param, 5> record_params{{{"fields"}, {"logger"}, {"level"}, {"service"}, {"message"}}};
void take_record(render_args& r, PyObject* const* a);
// An optional str parameter: None or omitted leaves `out` empty.
void take_optional_text(std::optional<text_view>& out, PyObject* obj, const char* name);

// A call's record texts and redaction policy, with what they point into: the timestamp made now
// when none was given, and value patterns compiled for this call alone.
class render_setup {
 public:
  explicit render_setup(const render_args& a);
  render_setup(const render_setup&) = delete;
  render_setup& operator=(const render_setup&) = delete;

  record_texts texts;
  RedactionPolicy policy;

 private:
  timestamp_text now_;
  CompiledPatterns per_call_;
};

// Renders the call's fields as render_line_with_config does, appending the JSON line to `line`.
void render_json_line(const render_args& a, render_setup& s, std::string& line);

// This thread's fixed members (record.h) of its last JSON record's policy, service, logger and
// level, held for one record: a thread logs through few of them, and most records repeat its last
// ones. Made anew when any of them differs; null when a call further out holds them (a conversion
// that logs) or when `policy_id` is 0.
class fixed_members_for {
 public:
  // `policy_id`: an id that stands for everything `policy` redacts (RuntimeConfig::id, or the
  // patterns' id under the default keys), or 0 when there is none.
  fixed_members_for(std::uint64_t policy_id, const RedactionPolicy& policy, const record_texts& t);
  ~fixed_members_for();
  fixed_members_for(const fixed_members_for&) = delete;
  fixed_members_for& operator=(const fixed_members_for&) = delete;
  const fixed_members* get() const noexcept;

 private:
  struct cache;
  static thread_local per_thread<cache> cache_;
  held_cache<cache> held_;
};

// This thread's buffer for rendering one line, held for the life of the object. A writer keeps the
// rendered line and hands back the emptied buffer of an earlier one, and a str copies the line, so
// in the steady state no line is allocated on this thread (or freed on another: both fought over
// the allocator's lock, ~490 ns per call). A nested render (a conversion that logs) finds the
// buffer held and starts one of its own.
class line_buffer {
 public:
  line_buffer() : held_(spare_), text_(held_ ? held_.get() : &own_) {
    text_->clear();
    // Room for a typical line at once: growing piecewise would copy it twice on the way.
    if (text_->capacity() < 512) text_->reserve(512);
  }
  line_buffer(const line_buffer&) = delete;
  line_buffer& operator=(const line_buffer&) = delete;
  std::string& text() noexcept { return *text_; }

 private:
  static thread_local per_thread<std::string> spare_;
  held_cache<std::string> held_;
  std::string own_;  // a nested render's
  std::string* text_;
};

extern PyMethodDef render_line_def;                 // render_line(fields, logger, level, service, message, ...)
extern PyMethodDef render_line_with_config_def;     // render_line_with_config(..., config, ...)
extern PyMethodDef render_line_console_def;         // render_line_console(..., colors, ...)
extern PyMethodDef render_console_with_config_def;  // render_console_with_config(..., colors, config, ...)
// Outside __all__: the with_config renderers through the converted tree, for tests.
extern PyMethodDef render_tree_line_def;     // _render_tree_line(...), as render_line_with_config
extern PyMethodDef render_tree_console_def;  // _render_tree_console(...), as render_console_with_config

}  // namespace qf::py
