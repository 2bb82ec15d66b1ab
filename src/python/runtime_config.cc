// The redaction constants, validate_patterns, RedactionConfig and RuntimeConfig.
#include "python/runtime_config.h"

namespace qf::py {
namespace {

// Builds a list of exactly as many slots as the core has default keys, then fills each slot with a
// new str. PyList_SET_ITEM takes over that reference, so none is released here. The list stays
// owned by `ref` until it is complete, then ownership passes to the caller.
PyObject* default_sensitive_keys(PyObject*) {
  const auto keys = qf::default_sensitive_keys();
  ref list = ref::check(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  for (std::size_t i = 0; i < keys.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str_of(keys[i]));
  return list.release();
}

PyObject* redacted_marker_key(PyObject*) { return str_of(qf::marker_key); }

// A null `obj` means the argument was omitted and gives `fallback`. Any value that was passed,
// None included, goes to flag_arg to be checked.
bool optional_flag(PyObject* obj, const char* name, bool fallback) {
  return obj == nullptr ? fallback : flag_arg(obj, name);
}

// Omitted and None both mean no text. Anything else is converted by lossy_text_arg, which reports
// a wrong type under `name`.
std::optional<std::string> optional_lossy_text(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return lossy_text_arg(obj, name);
}

constinit const signature<2> validate_patterns_sig{"validate_patterns()",
                                                   {{{"patterns"}, {"allow_backtracking", "False"}}}};

// Each pattern is compiled and the result thrown away, only to find errors. unwrap raises on the
// first failure, so patterns after it are never tried. Otherwise the count is returned: ["a+",
// "b"] gives 2, and an empty sequence gives 0.
PyObject* validate_patterns(PyObject*, const signature<2>::args& a) {
  const std::vector<std::string> patterns = text_seq_arg(a[0], "patterns");
  const bool allow_backtracking = optional_flag(a[1], "allow_backtracking", false);
  for (const std::string& p : patterns) unwrap(qf::compile_pattern(p, allow_backtracking));
  return uint_of(patterns.size());
}

// ---- RedactionConfig -------------------------------------------------------------------------

constinit const signature<3> redaction_config_sig{
    "RedactionConfig.__new__()", {{{"patterns"}, {"replacement", "None"}, {"allow_backtracking", "False"}}}};

// All three arguments are converted before compile_patterns runs, so a wrong argument type is
// reported ahead of a bad pattern. The compiled set is moved into a new instance of `type`, so a
// subclass passed as `type` works the same way.
PyObject* redaction_config_new(PyTypeObject* type, const signature<3>::args& a) {
  const std::vector<std::string> patterns = text_seq_arg(a[0], "patterns");
  const std::optional<std::string> replacement = optional_lossy_text(a[1], "replacement");
  const bool allow_backtracking = optional_flag(a[2], "allow_backtracking", false);
  qf::CompiledPatterns compiled = unwrap(qf::compile_patterns(patterns, replacement, allow_backtracking));
  return make_object<qf::CompiledPatterns>(type, std::move(compiled));
}

// Backs the read-only `len` attribute. It is not a `__len__` slot.
PyObject* redaction_config_len(PyObject* self) { return uint_of(value_of<qf::CompiledPatterns>(self).size()); }

// Truth is whether any pattern was compiled. -1 is the nb_bool error result, and guarded falls
// back to it.
int redaction_config_bool(PyObject* self) {
  return guarded<int>(-1, [&] { return value_of<qf::CompiledPatterns>(self).empty() ? 0 : 1; });
}

// The setter is null, so `len` can be read but not assigned. The all-null row ends the table.
PyGetSetDef redaction_config_getset[] = {
    {"len", getter<redaction_config_len>, nullptr, "Number of compiled patterns.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new parses its arguments through redaction_config_sig before redaction_config_new runs.
// Dealloc destroys the held CompiledPatterns, so the patterns live exactly as long as the
// instance.
PyType_Slot redaction_config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<redaction_config_sig, redaction_config_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<qf::CompiledPatterns>)},
    {Py_tp_getset, redaction_config_getset},
    {Py_nb_bool, reinterpret_cast<void*>(redaction_config_bool)},
    {Py_tp_doc,
     const_cast<char*>(docstring(redaction_config_sig,
                                 "Compiled redaction patterns held across calls to avoid per-record recompilation.\n\n"
                                 "Serves the standalone rendering functions and benchmarks; production logging uses\n"
                                 "`RuntimeConfig`. Invalid patterns raise `ValueError` at construction."))},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass this type.
PyType_Spec redaction_config_spec{
    "builtins.RedactionConfig", sizeof(object<qf::CompiledPatterns>), 0, Py_TPFLAGS_DEFAULT, redaction_config_slots,
};

// ---- RuntimeConfig ---------------------------------------------------------------------------

constinit const signature<8> runtime_config_sig{"RuntimeConfig.__new__()",
                                                {{{"service"},
                                                  {"sensitive_keys", "None"},
                                                  {"sensitive_patterns", "None"},
                                                  {"pattern_replacement", "None"},
                                                  {"allow_backtracking", "False"},
                                                  {"console", "False"},
                                                  {"colors", "False"},
                                                  {"blocking", "True"}}}};

PyObject* runtime_config_new(PyTypeObject* type, const signature<8>::args& a) {
  // Every argument is checked before any pattern is compiled.
  qf::RuntimeConfig::options o;
  o.service = lossy_text_arg(a[0], "service");
  o.sensitive_keys = opt_text_seq_arg(a[1], "sensitive_keys");
  // When sensitive_patterns is None or omitted, o.patterns keeps its default, unlike
  // sensitive_keys, which stays an empty optional.
  if (auto patterns = opt_text_seq_arg(a[2], "sensitive_patterns")) o.patterns = std::move(*patterns);
  o.replacement = optional_lossy_text(a[3], "pattern_replacement");
  o.allow_backtracking = optional_flag(a[4], "allow_backtracking", false);
  o.console = optional_flag(a[5], "console", false);
  o.colors = optional_flag(a[6], "colors", false);
  o.blocking = optional_flag(a[7], "blocking", true);
  // RuntimeConfig::make does the validation and compiling. unwrap turns its error into a raised
  // exception before any instance is allocated.
  return make_object<qf::RuntimeConfig>(type, unwrap(qf::RuntimeConfig::make(std::move(o))));
}

// Reads the core config held inside a RuntimeConfig instance. Every getter below goes through it.
const qf::RuntimeConfig& config_of(PyObject* self) { return value_of<qf::RuntimeConfig>(self); }

PyObject* runtime_config_service(PyObject* self) { return str_of(config_of(self).service()); }
PyObject* runtime_config_console(PyObject* self) { return boolean(config_of(self).console()); }
PyObject* runtime_config_colors(PyObject* self) { return boolean(config_of(self).colors()); }
PyObject* runtime_config_blocking(PyObject* self) { return boolean(config_of(self).blocking()); }
PyObject* runtime_config_pattern_count(PyObject* self) { return uint_of(config_of(self).patterns().size()); }

constinit const signature<1> redact_patterns_sig{"RuntimeConfig.redact_patterns()", {{{"text"}}}};

// apply_patterns gives an empty result when no pattern changed the text, and the unchanged input
// is then returned. For example, "user=alice" with no matching pattern comes back as "user=alice",
// while a matching pattern yields the rewritten text.
PyObject* redact_patterns(PyObject* self, const signature<1>::args& a) {
  const std::string text = lossy_text_arg(a[0], "text");
  const auto redacted = qf::apply_patterns(config_of(self).patterns(), text);
  return str_of(redacted ? *redacted : text);
}

// Every attribute has a null setter, so none of them can be assigned from Python.
PyGetSetDef runtime_config_getset[] = {
    {"service", getter<runtime_config_service>, nullptr, nullptr, nullptr},
    {"console", getter<runtime_config_console>, nullptr, nullptr, nullptr},
    {"colors", getter<runtime_config_colors>, nullptr, nullptr, nullptr},
    {"blocking", getter<runtime_config_blocking>, nullptr, nullptr, nullptr},
    {"pattern_count", getter<runtime_config_pattern_count>, nullptr, "Number of compiled value-redaction patterns.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The all-null row ends the method table.
PyMethodDef runtime_config_methods[] = {
    method_row<redact_patterns_sig, redact_patterns>(
        "Apply the compiled value patterns to `text` in declaration order, as the renderer does to\n"
        "every string field.\n\n"
        "Structured exception locals call this on each whole rendering before truncating it, so\n"
        "that a match that straddles the cut is still redacted."),
    {nullptr, nullptr, 0, nullptr},
};

// Dealloc destroys the held RuntimeConfig. Apart from construction, the methods table and the
// getters are the only ways Python code reaches it.
PyType_Slot runtime_config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<runtime_config_sig, runtime_config_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<qf::RuntimeConfig>)},
    {Py_tp_getset, runtime_config_getset},
    {Py_tp_methods, runtime_config_methods},
    {Py_tp_doc, const_cast<char*>(
                    docstring(runtime_config_sig,
                              "Render and delivery policy shared by every record of one configuration.\n\n"
                              "Built once by `configure()` and passed to the fused `log` entry points of\n"
                              "`_NativeStringWriter`, so the service name, redaction keys, compiled patterns, output\n"
                              "format and overflow policy are never re-marshalled per record. Frozen: a record reads\n"
                              "it without any locking, and a level-only update shares it between runtime snapshots."))},
    {0, nullptr},
};

// As with RedactionConfig, leaving out Py_TPFLAGS_BASETYPE keeps the type from being subclassed.
PyType_Spec runtime_config_spec{
    "builtins.RuntimeConfig", sizeof(object<qf::RuntimeConfig>), 0, Py_TPFLAGS_DEFAULT, runtime_config_slots,
};

}  // namespace

// redaction_config_arg and runtime_config_arg check arguments against the types these build.
class_def redaction_config_class{&redaction_config_spec};
class_def runtime_config_class{&runtime_config_spec};

// instance_arg rejects any object that is not a RedactionConfig, naming `name`. The reference
// returned points into `obj`, so the caller must keep `obj` alive while using it.
const qf::CompiledPatterns& redaction_config_arg(PyObject* obj, const char* name) {
  return value_of<qf::CompiledPatterns>(instance_arg(obj, redaction_config_class.get(), name));
}

// The same check as redaction_config_arg, against RuntimeConfig. The reference returned also
// points into `obj`.
const qf::RuntimeConfig& runtime_config_arg(PyObject* obj, const char* name) {
  return value_of<qf::RuntimeConfig>(instance_arg(obj, runtime_config_class.get(), name));
}

// The zero-argument function that hands Python the core's default key list.
PyMethodDef default_sensitive_keys_def =
    noargs_row<default_sensitive_keys>("_default_sensitive_keys()",
                                       "The core's default sensitive keys, from which `quillframe.redaction` builds\n"
                                       "`DEFAULT_SENSITIVE_KEYS` at import.");

PyMethodDef redacted_marker_key_def =
    noargs_row<redacted_marker_key>("_redacted_marker_key()",
                                    "The core's redaction marker key, from which `quillframe.redaction` builds\n"
                                    "`REDACTED_MARKER_KEY` at import.");

// Registers validate_patterns with its signature, so `patterns` is required and
// `allow_backtracking` is optional.
PyMethodDef validate_patterns_def = method_row<validate_patterns_sig, validate_patterns>(
    "Validate regex pattern strings for native value-pattern redaction.\n\n"
    "Each pattern is compiled with the linear-time engine and the count is returned. With\n"
    "`allow_backtracking`, patterns the linear engine rejects (look-around, backreferences) are\n"
    "compiled with the bounded backtracking engine instead. Raises `ValueError` on the first\n"
    "pattern that fails to compile, so that `configure()` fails loudly at setup time.");

}  // namespace qf::py
