// merge_fields and the fused path's merge_record_fields.
#include "python/merge.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/render/record.h"
#include "python/classify.h"
#include "python/conversion.h"
#include "python/dict_read.h"

namespace qf::py {
namespace {

// "exc_info" and "stack_info" in kwargs are logging-call options, never fields.
inline bool is_excluded_keyword(std::string_view key) noexcept { return key == "exc_info" || key == "stack_info"; }

// The same for a key object; a key whose text cannot be encoded as UTF-8 is never one of them.
bool is_excluded_keyword(PyObject* key) noexcept {
  if (!PyUnicode_Check(key)) return false;
  Py_ssize_t len = 0;
  const char* s = utf8_of(key, &len);
  if (s == nullptr) {
    PyErr_Clear();
    return false;
  }
  return is_excluded_keyword(std::string_view(s, std::size_t(len)));
}

// Whether every key of `dict` is plain: judged outside the section (making a key's UTF-8 takes
// the key's lock).
bool all_keys_plain(PyObject* dict) {
  const dict_snapshot<8> items(dict);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!is_plain_key(items.key(i))) return false;
  return true;
}

// The texts that the str keys of `dict` render as. `dict` is private to the merge, so reading it
// without a critical section is safe; text_of runs no Python code.
std::unordered_set<std::string> rendered_keys(PyObject* dict) {
  std::unordered_set<std::string> keys;
  keys.reserve(std::size_t(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v))
    if (PyUnicode_Check(k)) keys.insert(text_of(k));
  return keys;
}

}  // namespace

ref merge_fields(PyObject* bound, PyObject* kwargs, PyObject* contextvars) {
  ref result = ref::check(PyDict_Copy(bound));
  {
    dict_steps steps(kwargs);
    ref key;
    ref value;
    while (steps.next(key, value)) {
      if (is_excluded_keyword(key.get())) continue;
      if (PyDict_SetItem(result.get(), key.get(), value.get()) < 0) throw_error_set();
    }
  }
  if (PyDict_GET_SIZE(contextvars) == 0) return result;

  const bool rendered = !all_keys_plain(result.get()) || !all_keys_plain(contextvars);
  std::unordered_set<std::string> taken;
  if (rendered) taken = rendered_keys(result.get());

  dict_steps steps(contextvars);
  ref key;
  ref value;
  while (steps.next(key, value)) {
    const int present = PyDict_Contains(result.get(), key.get());
    if (present < 0) throw_error_set();
    if (present) continue;
    // Context-variable keys added here stay out of `taken`: two of them that render alike are
    // both added, and the conversion collapses them.
    if (rendered && PyUnicode_Check(key.get()) && taken.contains(text_of(key.get()))) continue;
    if (PyDict_SetItem(result.get(), key.get(), value.get()) < 0) throw_error_set();
  }
  return result;
}

void merge_record_fields(PyObject* bound, PyObject* kwargs, PyObject* contextvars, PyObject* exception, FieldMap& out) {
  out.clear();
  record_fields fields;
  if (fields.merge(bound, kwargs, contextvars, exception)) {
    out.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) out.push(std::string(fields.key(i)), fields.convert(i));
    return;
  }
  ref merged = merge_fields(bound, kwargs, contextvars);
  out = convert_fields(merged.get());
  if (exception != nullptr && exception != Py_None) out.put_field("exception", convert_top(exception));
}

// ---- the fused path's merge --------------------------------------------------------------------

bool record_fields::merge(PyObject* bound, PyObject* kwargs, PyObject* contextvars, PyObject* exception,
                          field_runs* runs) {
  for (int texts = 0;;) {
    const step s = merge_once(bound, kwargs, contextvars, exception, runs);
    if (s == step::plain || s == step::not_plain) return s == step::plain;
    // A call field collided with the bound run, refused since: this pass reads the dict. Or keys
    // without their UTF-8: made now, and the sources read again.
    if (!start_over(s, texts)) return false;
  }
}

record_fields::step record_fields::merge_once(PyObject* bound, PyObject* kwargs, PyObject* contextvars,
                                              PyObject* exception, field_runs* runs) {
  // The plain keys of one dict are distinct, so a key is looked up only among the earlier sources'
  // entries (and runs): many call fields cost each other nothing.
  const field_runs::found b = runs != nullptr ? runs->find(bound) : field_runs::found{};
  step got = step::plain;
  if (b.run != nullptr) {
    add_run(*b.run);
  } else {
    got = read_plain(bound,
                     [&](std::string_view k, PyObject* key, PyObject* value) { add(k, key_shape_bit(k), key, value); });
  }
  const std::size_t bound_count = entry_count();
  const std::uint64_t bound_shapes = shapes();
  bool bound_whole = true;  // no bound entry replaced
  bool bound_run_fits = true;
  if (got == step::plain)
    got = read_plain(kwargs, [&](std::string_view k, PyObject* key, PyObject* value) {
      if (is_excluded_keyword(k)) return;
      const std::uint64_t bit = key_shape_bit(k);
      if (const std::ptrdiff_t at = find(k, bit, bound_count, bound_shapes); at >= 0) {
        replace(static_cast<std::size_t>(at), value);
        bound_whole = false;
      } else {
        if (b.run != nullptr && bound_run_fits) bound_run_fits = runs->fit_call(b, bound, k, bit);
        add(k, bit, key, value);
      }
    });
  if (!bound_run_fits) return step::again;
  const std::size_t call_count = entry_count();
  const std::uint64_t call_shapes = shapes();
  field_runs::found c = got == step::plain && runs != nullptr ? runs->find(contextvars) : field_runs::found{};
  if (c.run != nullptr) {
    runs->fit_context(c, b, contextvars, call_shapes, [&](auto&& held) {
      for (const entry *e = entries(), *end = e + entry_count(); e != end; ++e)
        if (e->value != nullptr && held(e->key)) return true;
      return false;
    });
    if (c.run != nullptr) add_run(*c.run);
  }
  bool context_whole = true;  // every context variable added
  if (c.run == nullptr && got == step::plain) {
    got = read_plain(contextvars, [&](std::string_view k, PyObject* key, PyObject* value) {
      const std::uint64_t bit = key_shape_bit(k);
      if (find(k, bit, call_count, call_shapes) >= 0 || b.holds(k, bit)) {
        context_whole = false;
      } else {
        add(k, bit, key, value);
      }
    });
  }
  const std::size_t context_end = entry_count();
  const bool plain = got == step::plain;
  if (plain && exception != nullptr && exception != Py_None) {
    // The call holds `exception` for as long as the record lives.
    if (const auto at = find("exception"); at >= 0) {
      replace(static_cast<std::size_t>(at), exception);
    } else {
      add("exception", key_shape_bit("exception"), nullptr, exception);
    }
  }
  settle();
  if (!plain) return got;
  // A dict read whole gets its run made (when every entry qualifies).
  if (b.fill != nullptr && bound_whole) runs->make(b.fill, bound, *this, 0, bound_count);
  if (c.fill != nullptr && context_whole) runs->make(c.fill, contextvars, *this, call_count, context_end);
  return step::plain;
}

namespace {

constinit const signature<3> merge_fields_sig{"merge_fields()", {{{"bound"}, {"kwargs"}, {"contextvars"}}}};

PyObject* merge_fields_entry(PyObject*, const signature<3>::args& a) {
  PyObject* bound = dict_arg(a[0], "bound");
  PyObject* kwargs = dict_arg(a[1], "kwargs");
  PyObject* contextvars = dict_arg(a[2], "contextvars");
  return merge_fields(bound, kwargs, contextvars).release();
}

}  // namespace

PyMethodDef merge_fields_def = method_row<merge_fields_sig, merge_fields_entry>(
    "Merge a record's field sources into a Python dict.\n\n"
    "Bound fields come first; then kwargs, overriding a bound key in place (\"exc_info\" and\n"
    "\"stack_info\" are never fields); then contextvars. A context variable fills only a key that\n"
    "is still absent. When some key is not plain (not an exact str that encodes as UTF-8), absent\n"
    "also means that no bound or kwargs key renders alike, because rendering collapses such keys\n"
    "with the later one winning, which would otherwise let the context variable override the call.");

}  // namespace qf::py
