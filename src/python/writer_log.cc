// The fused entry points of _NativeStringWriter: merge, stamp, render and queue one record in a
// single call (`log`, `log_capture`), or render already merged fields and queue them
// (`render_enqueue_json`, `render_enqueue_json_outcome`).
//
// Everything up to the queue runs attached (it reads Python objects); only a blocking wait for room
// detaches. The line is rendered once into this thread's buffer (the emptied buffer of an earlier
// line, from the writer's pool) and then moved into the queue; no Python string is made for it
// except the copy log_capture returns.
#include <algorithm>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/render/console.h"
#include "core/render/json_record.h"
#include "core/render/record.h"
#include "python/conversion.h"
#include "python/field_cache/field_runs.h"
#include "python/merge.h"
#include "python/render.h"
#include "python/runtime_config.h"
#include "python/writer.h"

namespace qf::py {
namespace {

using qf::enqueue_outcome;

// Queues the rendered line; `line` is left holding the emptied buffer of an earlier one.
enqueue_outcome hand_over(PyObject* self, std::string& line, bool blocking) {
  return value_of<string_writer>(self).writer->hand_over<interruptible_wait>(
      line, blocking ? when_full::wait : when_full::drop);
}

// The record's timestamp from `created`: seconds since the epoch through the float protocol. An
// object that cannot be read as a float, or a time the format cannot show, means now. Only
// `Exception`s are swallowed: KeyboardInterrupt, SystemExit and the like propagate, as they do
// from value conversion.
timestamp_text timestamp_of(PyObject* created) {
  if (!given(created)) return current_timestamp_text();
  double seconds;
  if (PyFloat_CheckExact(created)) {
    seconds = PyFloat_AS_DOUBLE(created);
  } else {
    seconds = PyFloat_AsDouble(created);
    if (seconds == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error_set();
      PyErr_Clear();
      return current_timestamp_text();
    }
  }
  if (const auto text = timestamp_text_from_epoch(seconds)) return *text;
  return current_timestamp_text();
}

// What log_capture returns beside the line.
enum class json_copy : std::uint8_t { none, wanted };

struct log_args {
  const qf::RuntimeConfig* config;
  text_view logger, level, message;
  PyObject* bound;
  PyObject* kwargs;
  PyObject* contextvars;
  PyObject* exception;
  std::optional<text_view> stack;
  json_copy copy = json_copy::none;
  PyObject* created;
};

// Parameter order of log and log_capture: config, logger, level, message, bound, kwargs,
// contextvars, exception, stack, [json_copy], created. The first failure is the one raised.
log_args take_log_args(PyObject* const* a, bool capture) {
  log_args r{.config = &runtime_config_arg(a[0], "config"),
             .logger = text_view(a[1], "logger"),
             .level = text_view(a[2], "level"),
             .message = text_view(a[3], "message"),
             .bound = dict_arg(a[4], "bound"),
             .kwargs = dict_arg(a[5], "kwargs"),
             .contextvars = dict_arg(a[6], "contextvars"),
             .exception = a[7],
             .stack = std::nullopt,
             .created = nullptr};
  if (given(a[8])) r.stack.emplace(a[8], "stack");
  if (capture) {
    r.copy = flag_arg(a[9], "json_copy") ? json_copy::wanted : json_copy::none;
    r.created = a[10];
  } else {
    r.created = a[9];
  }
  return r;
}

// Renders the line (and the JSON copy) from any field source.
template <class Fields>
void render_from(Fields& fields, const record_texts& texts, const qf::RuntimeConfig& config,
                 const RedactionPolicy& policy, json_copy copy, std::string& line, std::optional<std::string>& json) {
  if (!config.console()) {
    if (auto r = render_json_fields(fields, texts, policy, line); !r) raise(r.error());
    if (copy == json_copy::wanted) json = line;
    return;
  }
  if (copy == json_copy::wanted) {
    if (auto r = render_json_fields(fields, texts, policy, json.emplace()); !r) raise(r.error());
  }
  render_console_fields(fields, texts, policy, config.colors(), line);
}

// Renders the record's line, with its newline, into `line` (and log_capture's JSON copy).
void render_record(const log_args& a, std::string& line, std::optional<std::string>& json) {
  const timestamp_text timestamp = timestamp_of(a.created);
  const qf::RuntimeConfig& config = *a.config;
  const RedactionPolicy policy = config.policy();
  record_texts texts{.logger = a.logger.get(),
                     .level = a.level.get(),
                     .service = config.service(),
                     .message = a.message.get(),
                     .timestamp = timestamp.view(),
                     .stack = a.stack ? std::optional(a.stack->get()) : std::nullopt};
  std::optional<fixed_members_for> fixed;
  if (!config.console()) texts.fixed = fixed.emplace(config.id(), policy, texts).get();
  PyObject* exception = given(a.exception) ? a.exception : nullptr;
  {
    // Straight from the objects, unless a line and its JSON copy are both wanted from one walk
    // (each walk would convert the odd objects again) or the patterns rewrite a top-level key.
    // Bound fields and context variables seen before may come as the text they rendered then.
    field_runs runs(config.id(), config.console() ? line_format::console : line_format::json, policy);
    record_fields fields;
    if (!(config.console() && a.copy == json_copy::wanted) &&
        fields.merge(a.bound, a.kwargs, a.contextvars, exception, &runs) && fields.keys_kept(policy)) {
      render_from(fields, texts, config, policy, a.copy, line, json);
      line.push_back('\n');
      return;
    }
  }
  FieldMap merged;
  merge_record_fields(a.bound, a.kwargs, a.contextvars, exception, merged);
  const FieldMap record = prepare_fields(std::move(merged), policy);
  map_fields fields(record);
  render_from(fields, texts, config, policy, a.copy, line, json);
  line.push_back('\n');
}

// ---- log, log_capture ---------------------------------------------------------------------------

// log and log_capture differ only by log_capture's `json_copy` before `created`.
constexpr std::array<param, 9> log_params{
    {{"config"}, {"logger"}, {"level"}, {"message"}, {"bound"}, {"kwargs"}, {"contextvars"}, {"exception"}, {"stack"}}};
constexpr std::array<param, 1> created_param{{{"created", "None"}}};

constinit const signature<10> log_sig{"_NativeStringWriter.log()", join_params(log_params, created_param)};

PyObject* log_body(PyObject* self, const signature<10>::args& a) {
  const log_args args = take_log_args(a.data(), false);
  line_buffer line;
  std::optional<std::string> json;
  render_record(args, line.text(), json);
  return int_of(static_cast<int>(hand_over(self, line.text(), args.config->blocking())));
}

constinit const signature<11> log_capture_sig{
    "_NativeStringWriter.log_capture()", join_params(log_params, std::array<param, 1>{{{"json_copy"}}}, created_param)};

PyObject* log_capture_body(PyObject* self, const signature<11>::args& a) {
  const log_args args = take_log_args(a.data(), true);
  line_buffer line;
  std::optional<std::string> json;
  render_record(args, line.text(), json);
  // The caller's copies first: once queued, the line belongs to the writer.
  ref text = ref::check(str_of(line.text()));
  ref copy = json ? ref::check(str_of(*json)) : ref::borrow(Py_None);
  ref code = ref::check(int_of(static_cast<int>(hand_over(self, line.text(), args.config->blocking()))));
  PyObject* result = ref::check(PyTuple_New(3)).release();
  PyTuple_SET_ITEM(result, 0, code.release());
  PyTuple_SET_ITEM(result, 1, text.release());
  PyTuple_SET_ITEM(result, 2, copy.release());
  return result;
}

// ---- render_enqueue_json, render_enqueue_json_outcome ------------------------------------------

constexpr auto render_enqueue_params = join_params(
    record_params,
    std::array<param, 5>{
        {{"blocking"}, {"config", "None"}, {"sensitive_keys", "None"}, {"stack", "None"}, {"timestamp", "None"}}});
constinit const signature<10> render_enqueue_sig{"_NativeStringWriter.render_enqueue_json()", render_enqueue_params};
constinit const signature<10> render_enqueue_outcome_sig{"_NativeStringWriter.render_enqueue_json_outcome()",
                                                         render_enqueue_params};

// Renders as render_line / render_line_with_config do, appends the newline and queues the line.
enqueue_outcome render_enqueue(PyObject* self, const signature<10>::args& a) {
  render_args args;
  take_record(args, a.data());
  const bool blocking = flag_arg(a[5], "blocking");
  if (given(a[6])) args.config = &redaction_config_arg(a[6], "config");
  args.sensitive_keys = opt_text_seq_arg(a[7], "sensitive_keys");
  take_optional_text(args.stack, a[8], "stack");
  take_optional_text(args.timestamp, a[9], "timestamp");
  render_setup s(args);

  line_buffer line;
  render_json_line(args, s, line.text());
  line.text().push_back('\n');
  return hand_over(self, line.text(), blocking);
}

PyObject* render_enqueue_json_body(PyObject* self, const signature<10>::args& a) {
  return boolean(render_enqueue(self, a) == enqueue_outcome::accepted);
}

PyObject* render_enqueue_json_outcome_body(PyObject* self, const signature<10>::args& a) {
  return str_of(qf::outcome_text(render_enqueue(self, a)));
}

}  // namespace

PyMethodDef render_enqueue_json_method() {
  return method_row<render_enqueue_sig, render_enqueue_json_body>(
      "Render one JSON record and hand it to the writer in a single call.\n\n"
      "The line is rendered exactly as `render_line_with_config` (when `config` is given) or\n"
      "`render_line` would render it, a newline is appended, and it is queued, waiting for room when\n"
      "`blocking` is true. Returns True only when the line was accepted.");
}

PyMethodDef render_enqueue_json_outcome_method() {
  return method_row<render_enqueue_outcome_sig, render_enqueue_json_outcome_body>();
}

PyMethodDef log_method() {
  return method_row<log_sig, log_body>(
      "Merge, render, and enqueue one record in a single call.\n\n"
      "Fields: bound fields first; then the call's kwargs, overriding a bound key in place, with\n"
      "\"exc_info\" and \"stack_info\" never becoming fields; then contextvars for keys still absent;\n"
      "then `exception` (unless None) as the \"exception\" field. `created` (seconds since the epoch)\n"
      "stamps the record; None, or a value that cannot be used, means now. The record is rendered\n"
      "as `config` says (JSON or console, with its redaction) and queued, waiting for room when the\n"
      "configuration is blocking. Returns 0 (accepted), 1 (full: dropped) or 2 (closed).");
}

PyMethodDef log_capture_method() {
  return method_row<log_capture_sig, log_capture_body>(
      "Like `log`, returning the rendered line as well.\n\n"
      "Returns (code, line, json): the outcome code of `log`, the line with its newline, and with\n"
      "`json_copy` the redacted JSON record (also for console output), else None.");
}

}  // namespace qf::py
