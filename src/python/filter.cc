// NativeFilter: settings conversion, `allow` with int or str levels, `is_empty` and `stats`.
#include "python/filter.h"

#include <algorithm>
#include <limits>

#include "core/filter.h"
#include "core/levels.h"

namespace qf::py {
namespace {

using qf::native_filter;

// ---- construction -----------------------------------------------------------------------------

constinit const signature<4> native_filter_sig{"NativeFilter.__new__()",
                                               {{{"sample_rate", "1.0"},
                                                 {"sample_max_level", "None"},
                                                 {"rate_limit_max", "None"},
                                                 {"rate_limit_period", "60.0"}}}};

PyObject* native_filter_new(PyTypeObject* type, const signature<4>::args& a) {
  qf::filter_settings settings;
  // An absent argument keeps the filter_settings default. Only sample_max_level and rate_limit_max
  // also take None for it.
  if (a[0] != nullptr) settings.sample_rate = f64_arg(a[0], "sample_rate");
  // An unknown (or unencodable) name counts as 20 like any other, so the lossy text is enough.
  if (a[1] != nullptr && a[1] != Py_None) settings.sample_max_level = lossy_text_arg(a[1], "sample_max_level");
  if (a[2] != nullptr && a[2] != Py_None) settings.rate_limit_max = u64_arg(a[2], "rate_limit_max");
  if (a[3] != nullptr) settings.rate_limit_period = f64_arg(a[3], "rate_limit_period");
  // The settings become the stages once, here; unwrap handles make_filter_stages' failure before
  // any object is made.
  const qf::filter_stages stages = unwrap(qf::make_filter_stages(settings));
  return make_object<native_filter>(type, stages);
}

// ---- methods ----------------------------------------------------------------------------------

// A record's level: an int as in `logging`, clamped to 0 ... 2^32 - 1, or a level method name (an
// unknown one counts as 20). Anything else is refused as not being a str.
std::uint32_t level_arg(PyObject* obj, const char* name) {
  // top is 4294967295, the largest std::uint32_t.
  constexpr long long top = std::numeric_limits<std::uint32_t>::max();
  // bool is a subclass of int, so True arrives here and counts as level 1.
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // Too large for long long: a positive value becomes top and a negative one becomes 0, for
    // example 2**70 gives 4294967295 and -2**70 gives 0.
    if (overflow != 0) return overflow > 0 ? std::uint32_t(top) : 0;
    // -1 is also a valid level, so only a set error marks a failure; the note names the argument
    // before the error is raised.
    if (v == -1 && PyErr_Occurred()) {
      add_note(name);
      throw_error_set();
    }
    // Values that fit are clamped: -5 gives 0, 2**40 gives 4294967295, 30 stays 30.
    return static_cast<std::uint32_t>(std::clamp(v, 0LL, top));
  }
  // A non-int goes through lossy_text_arg, which refuses anything that is not a str.
  // level_number's empty result, for an unknown name, becomes 20.
  return qf::level_number(lossy_text_arg(obj, name)).value_or(20);
}

constinit const signature<2> allow_sig{"NativeFilter.allow()", {{{"key"}, {"level"}}}};

PyObject* allow(PyObject* self, const signature<2>::args& a) {
  // Read in place; the rate limiter copies the key only when it is new to it.
  const text_view key(a[0], "key");
  // The level is converted after the key, so a bad key is reported first.
  const std::uint32_t level = level_arg(a[1], "level");
  // unwrap turns the core's result into a bool or handles its failure.
  return boolean(unwrap(value_of<native_filter>(self).allow(key.get(), level)));
}

PyObject* is_empty(PyObject* self) { return boolean(value_of<native_filter>(self).is_empty()); }

PyObject* stats(PyObject* self) {
  const qf::filter_stats s = value_of<native_filter>(self).stats();
  // Each call builds a new dict from one snapshot of the counters, so the two values are read
  // together.
  return counters_dict({{"sampled", s.sampled}, {"rate_limited", s.rate_limited}});
}

// CPython stops reading the table at the all-null row.
PyMethodDef native_filter_methods[] = {
    method_row<allow_sig, allow>(
        "Returns `True` when the record should be kept (rendered).\n\n"
        "`key` is the rate-limit grouping key (usually the formatted message); `level` is the\n"
        "record's numeric level as in `logging`, or a method name such as \"info\"."),
    noargs_row<is_empty>("NativeFilter.is_empty()", "Whether any filter stage is configured."),
    noargs_row<stats>("NativeFilter.stats()", "Snapshot of pre-render drop counters (`sampled`, `rate_limited`)."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot native_filter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<native_filter_sig, native_filter_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<native_filter>)},
    {Py_tp_methods, native_filter_methods},
    {Py_tp_doc,
     const_cast<char*>(docstring(native_filter_sig,
                                 "Composed pre-render filter (sampling plus rate limiting).\n\n"
                                 "`allow` returns `True` when the record should be rendered. Dropped records never\n"
                                 "reach `render_line`, so they cost no rendering. The drop counters are kept distinct\n"
                                 "from the writer's transport `dropped` counter."))},
    {0, nullptr},
};

PyType_Spec native_filter_spec{
    "builtins.NativeFilter", sizeof(object<native_filter>), 0, Py_TPFLAGS_DEFAULT, native_filter_slots,
};

}  // namespace

class_def native_filter_class{&native_filter_spec};

}  // namespace qf::py
