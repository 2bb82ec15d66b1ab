// render_line, render_line_with_config, render_line_console and render_console_with_config.
#include "python/render.h"

#include <optional>
#include <vector>

#include "python/conversion.h"
#include "python/runtime_config.h"

namespace qf::py {

text_view::text_view(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str", name);
  Py_ssize_t len = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(obj, &len)) {
    view_ = {s, std::size_t(len)};
    return;
  }
  PyErr_Clear();
  owned_ = text_of(obj);
  repaired_ = true;
}

render_setup::render_setup(const render_args& a) {
  if (!a.timestamp) now_ = current_timestamp_text();
  texts = {.logger = a.logger.get(),
           .level = a.level.get(),
           .service = a.service.get(),
           .message = a.message.get(),
           .timestamp = a.timestamp ? a.timestamp->get() : now_.view(),
           .stack = a.stack ? std::optional(a.stack->get()) : std::nullopt};
  if (a.sensitive_keys) policy.custom_keys = std::span<const std::string>(*a.sensitive_keys);
  if (a.config != nullptr) {
    policy.patterns = a.config;
  } else if (a.sensitive_patterns) {
    std::optional<std::string_view> replacement;
    if (a.pattern_replacement) replacement = a.pattern_replacement->get();
    per_call_ = unwrap(compile_patterns_linear_only(*a.sensitive_patterns, replacement));
    policy.patterns = &per_call_;
  }
}

// Parameter order: fields, logger, level, service, message, [colors], [config], then the optional
// ones of each function.
void take_record(render_args& r, PyObject* const* a) {
  r.fields = dict_arg(a[0], "fields");
  r.logger = text_view(a[1], "logger");
  r.level = text_view(a[2], "level");
  r.service = text_view(a[3], "service");
  r.message = text_view(a[4], "message");
}

void take_optional_text(std::optional<text_view>& out, PyObject* obj, const char* name) {
  if (given(obj)) out.emplace(obj, name);
}

namespace {

enum class format { json, console };

// Converts the fields, renders, and returns the line as a str. Redaction runs inside the core
// render, so no path reaches the line without it.
PyObject* render(format fmt, const render_args& a) {
  FieldMap converted = convert_fields(a.fields);
  const render_setup s(a);
  const FieldMap record = prepare_fields(std::move(converted), s.policy);
  map_fields fields(record);
  std::string line;
  line.reserve(128);
  if (fmt == format::json) {
    if (auto r = render_json_fields(fields, s.texts, s.policy, false, line); !r) raise(r.error());
  } else {
    render_console_fields(fields, s.texts, s.policy, false, a.colors, line);
  }
  return str_of(line);
}

constinit const signature<10> render_line_sig{"render_line()",
                                              {{{"fields"},
                                                {"logger"},
                                                {"level"},
                                                {"service"},
                                                {"message"},
                                                {"timestamp", "None"},
                                                {"sensitive_keys", "None"},
                                                {"sensitive_patterns", "None"},
                                                {"stack", "None"},
                                                {"pattern_replacement", "None"}}}};

PyObject* render_line(PyObject*, const signature<10>::args& a) {
  render_args r;
  take_record(r, a.data());
  take_optional_text(r.timestamp, a[5], "timestamp");
  r.sensitive_keys = opt_text_seq_arg(a[6], "sensitive_keys");
  r.sensitive_patterns = opt_text_seq_arg(a[7], "sensitive_patterns");
  take_optional_text(r.stack, a[8], "stack");
  take_optional_text(r.pattern_replacement, a[9], "pattern_replacement");
  return render(format::json, r);
}

constinit const signature<9> render_line_with_config_sig{"render_line_with_config()",
                                                         {{{"fields"},
                                                           {"logger"},
                                                           {"level"},
                                                           {"service"},
                                                           {"message"},
                                                           {"config"},
                                                           {"timestamp", "None"},
                                                           {"sensitive_keys", "None"},
                                                           {"stack", "None"}}}};

PyObject* render_line_with_config(PyObject*, const signature<9>::args& a) {
  render_args r;
  take_record(r, a.data());
  r.config = &redaction_config_arg(a[5], "config");
  take_optional_text(r.timestamp, a[6], "timestamp");
  r.sensitive_keys = opt_text_seq_arg(a[7], "sensitive_keys");
  take_optional_text(r.stack, a[8], "stack");
  return render(format::json, r);
}

constinit const signature<11> render_line_console_sig{"render_line_console()",
                                                      {{{"fields"},
                                                        {"logger"},
                                                        {"level"},
                                                        {"service"},
                                                        {"message"},
                                                        {"colors"},
                                                        {"timestamp", "None"},
                                                        {"sensitive_keys", "None"},
                                                        {"sensitive_patterns", "None"},
                                                        {"stack", "None"},
                                                        {"pattern_replacement", "None"}}}};

PyObject* render_line_console(PyObject*, const signature<11>::args& a) {
  render_args r;
  take_record(r, a.data());
  r.colors = flag_arg(a[5], "colors");
  take_optional_text(r.timestamp, a[6], "timestamp");
  r.sensitive_keys = opt_text_seq_arg(a[7], "sensitive_keys");
  r.sensitive_patterns = opt_text_seq_arg(a[8], "sensitive_patterns");
  take_optional_text(r.stack, a[9], "stack");
  take_optional_text(r.pattern_replacement, a[10], "pattern_replacement");
  return render(format::console, r);
}

constinit const signature<10> render_console_with_config_sig{"render_console_with_config()",
                                                             {{{"fields"},
                                                               {"logger"},
                                                               {"level"},
                                                               {"service"},
                                                               {"message"},
                                                               {"colors"},
                                                               {"config"},
                                                               {"timestamp", "None"},
                                                               {"sensitive_keys", "None"},
                                                               {"stack", "None"}}}};

PyObject* render_console_with_config(PyObject*, const signature<10>::args& a) {
  render_args r;
  take_record(r, a.data());
  r.colors = flag_arg(a[5], "colors");
  r.config = &redaction_config_arg(a[6], "config");
  take_optional_text(r.timestamp, a[7], "timestamp");
  r.sensitive_keys = opt_text_seq_arg(a[8], "sensitive_keys");
  take_optional_text(r.stack, a[9], "stack");
  return render(format::console, r);
}

}  // namespace

PyMethodDef render_line_def{"render_line", _PyCFunction_CAST((fastcall<render_line_sig, render_line>)),
                            METH_FASTCALL | METH_KEYWORDS, docstring(render_line_sig)};
PyMethodDef render_line_with_config_def{
    "render_line_with_config", _PyCFunction_CAST((fastcall<render_line_with_config_sig, render_line_with_config>)),
    METH_FASTCALL | METH_KEYWORDS,
    docstring(render_line_with_config_sig,
              "Hot-path render using a pre-built `RedactionConfig` (patterns compiled once).")};
PyMethodDef render_line_console_def{
    "render_line_console", _PyCFunction_CAST((fastcall<render_line_console_sig, render_line_console>)),
    METH_FASTCALL | METH_KEYWORDS,
    docstring(render_line_console_sig, "Render a colored, human-readable console line (patterns compiled per call).")};
PyMethodDef render_console_with_config_def{
    "render_console_with_config",
    _PyCFunction_CAST((fastcall<render_console_with_config_sig, render_console_with_config>)),
    METH_FASTCALL | METH_KEYWORDS,
    docstring(render_console_with_config_sig, "Hot-path console render using a pre-built `RedactionConfig`.")};

}  // namespace qf::py
