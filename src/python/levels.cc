// version() and the level functions.
#include "python/levels.h"

#include "core/levels.h"

namespace qf::py {
namespace {

PyObject* version(PyObject*) { return str_of("1.5.0"); }

constinit const signature<1> normalize_level_sig{"normalize_level()", {{{"level"}}}};
PyObject* normalize_level(PyObject*, const signature<1>::args& a) {
  // The argument must be text. The core's normalized level comes back as a new str.
  return str_of(qf::normalize_level(text_arg(a[0], "level")));
}

constinit const signature<1> syslog_severity_sig{"syslog_severity()", {{{"canonical_level"}}}};
PyObject* syslog_severity(PyObject*, const signature<1>::args& a) {
  // Takes the level as given, with no normalizing first.
  return uint_of(qf::syslog_severity(text_arg(a[0], "canonical_level")));
}

constinit const signature<1> normalized_syslog_severity_sig{"normalized_syslog_severity()", {{{"level"}}}};
PyObject* normalized_syslog_severity(PyObject*, const signature<1>::args& a) {
  // Normalizes before looking up the severity, so any spelling normalize_level accepts works here.
  return uint_of(qf::syslog_severity(qf::normalize_level(text_arg(a[0], "level"))));
}

PyObject* level_table(PyObject*) {
  // The list is sized to the table up front and each slot is filled once below.
  ref list = ref::check(PyList_New(qf::level_table.size()));
  Py_ssize_t i = 0;
  for (const auto& e : qf::level_table) {
    ref name = ref::check(str_of(e.method));
    ref number = ref::check(PyLong_FromLong(e.number));
    // PyTuple_Pack takes its own references to name and number, which their refs drop at the end
    // of each iteration. PyList_SET_ITEM steals the tuple, hence release().
    PyList_SET_ITEM(list.get(), i++, ref::check(PyTuple_Pack(2, name.get(), number.get())).release());
  }
  return list.release();
}

}  // namespace

PyMethodDef version_def = noargs_row<version>("version()");
PyMethodDef normalize_level_def = method_row<normalize_level_sig, normalize_level>();
PyMethodDef syslog_severity_def = method_row<syslog_severity_sig, syslog_severity>();
PyMethodDef normalized_syslog_severity_def = method_row<normalized_syslog_severity_sig, normalized_syslog_severity>();
PyMethodDef level_table_def =
    noargs_row<level_table>("level_table()",
                            "The core's level table as (method name, numeric level) pairs in display order,\n"
                            "with the canonical method first for each number.");

}  // namespace qf::py
