// The standalone render functions: JSON and console lines from a fields dict, with value patterns
// compiled per call or taken from a `RedactionConfig`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/render/record.h"
#include "core/render/redact.h"
#include "python/binding.h"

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

extern PyMethodDef render_line_def;                 // render_line(fields, logger, level, service, message, ...)
extern PyMethodDef render_line_with_config_def;     // render_line_with_config(..., config, ...)
extern PyMethodDef render_line_console_def;         // render_line_console(..., colors, ...)
extern PyMethodDef render_console_with_config_def;  // render_console_with_config(..., colors, config, ...)

}  // namespace qf::py
