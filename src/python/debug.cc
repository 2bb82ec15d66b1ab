// The debugging functions: a value's conversion shown as Python objects, its statistics, and its
// JSON text, for tests and for looking at what a record will become.
#include "python/debug.h"

#include "core/render/encoder.h"
#include "python/conversion.h"

namespace qf::py {

// Converts children before building their container. A failing child throws before any half-filled
// list or dict exists, and each `ref` releases what was already made.
ref to_python(const Value& value) {
  switch (value.type()) {
    case Value::kind::Null: return ref::borrow(Py_None);
    case Value::kind::Bool: return ref::borrow(value.as_bool() ? Py_True : Py_False);
    case Value::kind::Int: return ref::check(PyLong_FromLongLong(value.as_int()));
    case Value::kind::Float: return ref::check(PyFloat_FromDouble(value.as_float()));
    case Value::kind::Str: return ref::steal(str_of(value.as_str()));
    case Value::kind::List: {
      const value_list& items = value.as_list();
      std::vector<ref> converted;
      converted.reserve(items.size());
      for (const Value& v : items) converted.push_back(to_python(v));
      ref list = ref::check(PyList_New(static_cast<Py_ssize_t>(converted.size())));
      // PyList_SET_ITEM takes over the reference, so release() hands it over. For [1, [2]], the
      // item 1 is converted first, then the inner list, then the outer list of two is filled.
      for (std::size_t i = 0; i < converted.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), converted[i].release());
      return list;
    }
    case Value::kind::Map: {
      ref dict = ref::check(PyDict_New());
      // Entries are set in order, so a later field whose key has the same text replaces the
      // earlier one in the dict.
      for (const field& f : value.as_map()) {
        ref key = ref::steal(str_of(f.key));
        ref v = to_python(f.value);
        if (PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) throw_error_set();
      }
      return dict;
    }
    // json.loads reads the stored digits back as an int of any size, for example
    // "18446744073709551616".
    case Value::kind::BigInt: {
      ref json = ref::check(PyImport_ImportModule("json"));
      ref text = ref::steal(str_of(value.as_big_int().text));
      return ref::check(PyObject_CallMethodOneArg(json.get(), interned(name_id::loads), text.get()));
    }
  }
  // Reached only when the kind matches none of the cases above.
  raise_fault("unknown value kind");
}

namespace {

constinit const signature<1> convert_value_debug_sig{"_convert_value_debug()", {{{"obj"}}}};
PyObject* convert_value_debug(PyObject*, const signature<1>::args& a) { return to_python(convert_top(a[0])).release(); }

constinit const signature<1> conversion_stats_sig{"_conversion_stats()", {{{"obj"}}}};
PyObject* conversion_stats(PyObject*, const signature<1>::args& a) {
  // Passes 1 as the starting depth, the same depth that convert_top gives the top-level object.
  const value_counts c = value_stats(convert_top(a[0]), 1);
  return counters_dict({{"nodes", c.nodes}, {"max_depth", c.max_depth}});
}

constinit const signature<1> render_json_debug_sig{"_render_json_debug()", {{{"obj"}}}};
PyObject* render_json_debug(PyObject*, const signature<1>::args& a) {
  const std::string text = unwrap(encode_json(convert_top(a[0])));
  return str_of(text);
}

}  // namespace

PyMethodDef convert_value_debug_def = method_row<convert_value_debug_sig, convert_value_debug>();
PyMethodDef conversion_stats_def = method_row<conversion_stats_sig, conversion_stats>();
PyMethodDef render_json_debug_def = method_row<render_json_debug_sig, render_json_debug>();

}  // namespace qf::py
