// The standalone render functions: JSON and console lines from a fields dict, with value patterns
// compiled per call or taken from a `RedactionConfig`.
#pragma once

#include <string>
#include <string_view>

#include "python/binding.h"

namespace qf::py {

// The UTF-8 text of a str argument without a copy when it has one; lone surrogates are repaired
// (U+FFFD) into owned storage instead of being refused. Lives as long as the str object does.
class text_view {
 public:
  text_view() = default;
  text_view(PyObject* obj, const char* name);
  std::string_view get() const noexcept { return repaired_ ? std::string_view(owned_) : view_; }

 private:
  std::string_view view_;
  std::string owned_;  // only for strings holding surrogates
  bool repaired_ = false;
};

extern PyMethodDef render_line_def;                 // render_line(fields, logger, level, service, message, ...)
extern PyMethodDef render_line_with_config_def;     // render_line_with_config(..., config, ...)
extern PyMethodDef render_line_console_def;         // render_line_console(..., colors, ...)
extern PyMethodDef render_console_with_config_def;  // render_console_with_config(..., colors, config, ...)

}  // namespace qf::py
