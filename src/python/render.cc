// render_line, render_line_with_config, render_line_console and render_console_with_config.
#include "python/render.h"

#include <optional>
#include <vector>

#include "core/byte_screen.h"
#include "python/conversion.h"
#include "python/merge.h"
#include "python/runtime_config.h"

namespace qf::py {

render_setup::render_setup(const render_args& a) {
  if (!a.timestamp) now_ = current_timestamp_text();
  texts = {.logger = a.logger.get(),
           .level = a.level.get(),
           .service = a.service.get(),
           .message = a.message.get(),
           .timestamp = a.timestamp ? a.timestamp->get() : now_.view(),
           .stack = a.stack ? std::optional(a.stack->get()) : std::nullopt};
  const CompiledPatterns* patterns = a.config;
  if (patterns == nullptr && a.sensitive_patterns) {
    std::optional<std::string_view> replacement;
    if (a.pattern_replacement) replacement = a.pattern_replacement->get();
    auto compiled = compile_patterns_linear_only(*a.sensitive_patterns, replacement);
    if (!compiled) {
      // A field that fails to convert is reported before a pattern that fails to compile.
      (void)convert_fields(a.fields);
      raise(compiled.error());
    }
    per_call_ = std::move(*compiled);
    patterns = &per_call_;
  }
  std::optional<std::span<const std::string>> keys;
  if (a.sensitive_keys) keys = std::span<const std::string>(*a.sensitive_keys);
  policy = RedactionPolicy(keys, patterns);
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

// Converts the fields into the owned tree, then renders it: the reference the direct renders are
// tested against. Redaction runs inside the core render, so no path reaches the line without it.
template <format Fmt>
void render_tree(const render_args& a, render_setup& s, std::string& line) {
  FieldMap converted = convert_fields(a.fields);
  if constexpr (Fmt == format::json) {
    if (auto r = render_json_tree(std::move(converted), s.texts, s.policy, line); !r) raise(r.error());
  } else {
    render_console_tree(std::move(converted), s.texts, s.policy, a.colors, line);
  }
}

// Straight from the objects when every key is plain and the value patterns leave every key as it
// is; otherwise through the converted tree, which alone resolves keys that render alike.
template <format Fmt>
void render_fields(const render_args& a, render_setup& s, std::string& line) {
  {
    record_fields source;
    if (source.take(a.fields) && source.keys_kept(s.policy)) {
      if constexpr (Fmt == format::json) {
        if (auto r = render_json_fields(source, s.texts, s.policy, line); !r) raise(r.error());
      } else {
        render_console_fields(source, s.texts, s.policy, a.colors, line);
      }
      return;
    }
  }
  render_tree<Fmt>(a, s, line);
}

}  // namespace

thread_local per_thread<std::string> line_buffer::spare_;

struct fixed_members_for::cache {
  std::uint64_t policy_id = 0;  // 0: unusable until made whole
  std::string service, logger, level;
  fixed_members members;
};

thread_local per_thread<fixed_members_for::cache> fixed_members_for::cache_;

fixed_members_for::fixed_members_for(std::uint64_t policy_id, const RedactionPolicy& policy, const record_texts& t) {
  if (policy_id == 0) return;
  held_ = held_cache<cache>(cache_);
  cache* const held = held_.get();
  if (held == nullptr) return;
  cache& c = *held;
  if (c.policy_id != policy_id || !same_text(c.logger, t.logger) || !same_text(c.level, t.level) ||
      !same_text(c.service, t.service)) {
    c.policy_id = 0;
    make_fixed_members(t, policy, c.members);
    c.service.assign(t.service);
    c.logger.assign(t.logger);
    c.level.assign(t.level);
    c.policy_id = policy_id;
  }
}

fixed_members_for::~fixed_members_for() = default;

const fixed_members* fixed_members_for::get() const noexcept {
  const cache* const c = held_.get();
  return c != nullptr ? &c->members : nullptr;
}

void render_json_line(const render_args& a, render_setup& s, std::string& line) {
  // Under the default keys, a RedactionConfig's patterns are all the policy there is.
  std::optional<fixed_members_for> fixed;
  if (a.config != nullptr && !a.sensitive_keys) s.texts.fixed = fixed.emplace(a.config->id(), s.policy, s.texts).get();
  render_fields<format::json>(a, s, line);
  s.texts.fixed = nullptr;
}

namespace {

// Renders into this thread's line buffer and returns the line as a str.
template <auto Render>
PyObject* render(const render_args& a) {
  render_setup s(a);
  line_buffer line;
  Render(a, s, line.text());
  return str_of(line.text());
}

// The four renderers share one shape: the record's texts, `colors` for the console ones, then
// either patterns compiled for the call or a compiled `config`. Each tail's table and the function
// that takes it stand together.
constexpr std::array<param, 1> colors_param{{{"colors"}}};
constexpr std::array<param, 5> per_call_params{{{"timestamp", "None"},
                                                {"sensitive_keys", "None"},
                                                {"sensitive_patterns", "None"},
                                                {"stack", "None"},
                                                {"pattern_replacement", "None"}}};
void take_per_call(render_args& r, PyObject* const* a) {
  take_optional_text(r.timestamp, a[0], "timestamp");
  r.sensitive_keys = opt_text_seq_arg(a[1], "sensitive_keys");
  r.sensitive_patterns = opt_text_seq_arg(a[2], "sensitive_patterns");
  take_optional_text(r.stack, a[3], "stack");
  take_optional_text(r.pattern_replacement, a[4], "pattern_replacement");
}

constexpr std::array<param, 4> with_config_params{
    {{"config"}, {"timestamp", "None"}, {"sensitive_keys", "None"}, {"stack", "None"}}};
void take_with_config(render_args& r, PyObject* const* a) {
  r.config = &redaction_config_arg(a[0], "config");
  take_optional_text(r.timestamp, a[1], "timestamp");
  r.sensitive_keys = opt_text_seq_arg(a[2], "sensitive_keys");
  take_optional_text(r.stack, a[3], "stack");
}

// The direct render of each format.
template <format Fmt>
constexpr auto render_direct = Fmt == format::json ? render_json_line : render_fields<format::console>;

template <format Fmt, auto TakeTail, std::size_t N, auto Render = render_direct<Fmt>>
PyObject* render_entry(PyObject*, const std::array<PyObject*, N>& a) {
  render_args r;
  take_record(r, a.data());
  std::size_t next = record_params.size();
  if constexpr (Fmt == format::console) r.colors = flag_arg(a[next++], "colors");
  TakeTail(r, a.data() + next);
  return render<Render>(r);
}

constinit const signature<10> render_line_sig{"render_line()", join_params(record_params, per_call_params)};
constinit const signature<9> render_line_with_config_sig{"render_line_with_config()",
                                                         join_params(record_params, with_config_params)};
constinit const signature<11> render_line_console_sig{"render_line_console()",
                                                      join_params(record_params, colors_param, per_call_params)};
constinit const signature<10> render_console_with_config_sig{
    "render_console_with_config()", join_params(record_params, colors_param, with_config_params)};

// The tree references: the *_with_config renderers with the fields always converted first.
constinit const signature<9> render_tree_line_sig{"_render_tree_line()",
                                                  join_params(record_params, with_config_params)};
constinit const signature<10> render_tree_console_sig{"_render_tree_console()",
                                                      join_params(record_params, colors_param, with_config_params)};

}  // namespace

PyMethodDef render_line_def = method_row<render_line_sig, render_entry<format::json, take_per_call, 10>>();
PyMethodDef render_line_with_config_def =
    method_row<render_line_with_config_sig, render_entry<format::json, take_with_config, 9>>(
        "Hot-path render using a pre-built `RedactionConfig` (patterns compiled once).");
PyMethodDef render_line_console_def =
    method_row<render_line_console_sig, render_entry<format::console, take_per_call, 11>>(
        "Render a colored, human-readable console line (patterns compiled per call).");
PyMethodDef render_console_with_config_def =
    method_row<render_console_with_config_sig, render_entry<format::console, take_with_config, 10>>(
        "Hot-path console render using a pre-built `RedactionConfig`.");

PyMethodDef render_tree_line_def =
    method_row<render_tree_line_sig, render_entry<format::json, take_with_config, 9, render_tree<format::json>>>(
        "`render_line_with_config` through the converted tree: the reference its direct render is tested\n"
        "against.");
PyMethodDef render_tree_console_def =
    method_row<render_tree_console_sig,
               render_entry<format::console, take_with_config, 10, render_tree<format::console>>>(
        "`render_console_with_config` through the converted tree: the reference its direct render is\n"
        "tested against.");

}  // namespace qf::py
