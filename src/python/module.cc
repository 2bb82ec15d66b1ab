// The module: its slot list, both export hooks, and the execution step that registers every name
// in table order.
#include "python/callback.h"
#include "python/classes.h"
#include "python/conversion.h"
#include "python/debug.h"
#include "python/dispatch.h"
#include "python/field_cache/dict_watch.h"
#include "python/field_cache/field_runs.h"
#include "python/filter.h"
#include "python/levels.h"
#include "python/lifecycle.h"
#include "python/merge.h"
#include "python/render.h"
#include "python/runtime_config.h"
#include "python/writer.h"

namespace qf::py {

namespace {

// Registration table entry: exactly one of the two is set.
struct entry {
  PyMethodDef* function;
  class_def* cls;
};

// Registration order is the order of __all__; every area adds its entries at its place here.
const entry registration_table[] = {
    {&version_def, nullptr},
    {&normalize_level_def, nullptr},
    {&syslog_severity_def, nullptr},
    {&normalized_syslog_severity_def, nullptr},
    {&level_table_def, nullptr},
    {&default_sensitive_keys_def, nullptr},
    {&redacted_marker_key_def, nullptr},
    {&convert_value_debug_def, nullptr},
    {&conversion_stats_def, nullptr},
    {&render_json_debug_def, nullptr},
    {&validate_patterns_def, nullptr},
    {&render_line_def, nullptr},
    {&render_line_with_config_def, nullptr},
    {&render_line_console_def, nullptr},
    {&render_console_with_config_def, nullptr},
    {nullptr, &string_writer_class},
    {nullptr, &native_filter_class},
    {nullptr, &redaction_config_class},
    {nullptr, &runtime_config_class},
    {&merge_fields_def, nullptr},
    {nullptr, &callable_dispatcher_class},
    {nullptr, &dispatch_channel_class},
    {&in_callback_def, nullptr},
    {&enter_callback_def, nullptr},
    {&exit_callback_def, nullptr},
    {&report_unraisable_def, nullptr},
};

// Module attributes outside __all__: references for the tests, not part of the interface.
PyMethodDef* const unlisted_functions[] = {&render_tree_line_def, &render_tree_console_def, &set_field_cache_def};

void register_name(PyObject* module, PyObject* name, PyObject* obj) {
  PyObject* raw = nullptr;
  if (PyObject_GetOptionalAttr(module, interned(name_id::all), &raw) < 0) throw_error_set();
  ref all = ref::steal(raw);
  if (!all) {
    all = ref::check(PyList_New(0));
    if (PyObject_SetAttr(module, interned(name_id::all), all.get()) < 0) throw_error_set();
  } else if (!PyList_Check(all.get())) {
    PyErr_Format(PyExc_TypeError, "'%T' object is not an instance of 'list'", all.get());
    throw_error_set();
  }
  if (PyList_Append(all.get(), name) < 0) throw_error_set();
  if (PyObject_SetAttr(module, name, obj) < 0) throw_error_set();
}

int exec_module(PyObject* module) {
  return guarded<int>(-1, [&] {
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "'%T' object is not an instance of 'module'", module);
      throw_error_set();
    }
    ref module_name = ref::check(PyModule_GetNameObject(module));
    // The classes and NativeFault exist once per process, so the module is the main interpreter's
    // alone. A legacy sub-interpreter does not enforce the slot's refusal: refused here, before
    // anything is made or registered, in the interpreter's own words.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", module_name.get());
      throw_error_set();
    }
    for (const entry& e : registration_table) {
      if (e.function != nullptr) {
        ref fn = ref::check(PyCMethod_New(e.function, module, module_name.get(), nullptr));
        ref name = ref::check(PyObject_GetAttr(fn.get(), interned(name_id::dunder_name)));
        register_name(module, name.get(), fn.get());
      } else {
        PyTypeObject* type = e.cls->get();
        ref name = ref::check(PyType_GetName(type));
        register_name(module, name.get(), reinterpret_cast<PyObject*>(type));
      }
    }
    for (PyMethodDef* def : unlisted_functions) {
      ref fn = ref::check(PyCMethod_New(def, module, module_name.get(), nullptr));
      if (PyModule_AddObjectRef(module, def->ml_name, fn.get()) < 0) throw_error_set();
    }
    register_exit_handler();
    dict_watch::start();
    return 0;
  });
}

// Identifies this module's definition; only its address matters.
const char module_token = 0;

// The ABI the module was built for; 3.15 refuses slot-only modules without it.
PyABIInfo_VAR(abi_info);

PySlot module_slots[] = {
    PySlot_PTR(Py_mod_abi, &abi_info),
    PySlot_PTR(Py_mod_name, "_native"),
    PySlot_PTR(Py_mod_doc, ""),
    PySlot_PTR(Py_mod_gil, Py_MOD_GIL_NOT_USED),
    PySlot_PTR(Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED),
    PySlot_PTR(Py_mod_token, &module_token),
    PySlot_PTR(Py_mod_exec, exec_module),
    PySlot_END,
};

PyModuleDef_Slot legacy_slots[] = {
    {Py_mod_slots, module_slots},
    {0, nullptr},
};

PyModuleDef legacy_def = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, legacy_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace qf::py

extern "C" {
PyMODEXPORT_FUNC PyModExport__native(void) { return qf::py::module_slots; }
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&qf::py::legacy_def); }
}
