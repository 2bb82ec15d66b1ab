// The rendering both floors share (bench/floor_module.c as C, bench/lean_floor_module.cc as C++):
// the canonical record's JSON line, the three dicts' members and then logger, level, severity,
// timestamp, service and message, into a growable buffer. Each includer defines put_text (a string's
// text, quoted) and put_float, the parts the floors write differently.
#ifndef QF_FLOOR_RENDER_H
#define QF_FLOOR_RENDER_H

#include <Python.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Holds len bytes written out of cap allocated. A zeroed buffer is valid and gets its first block
// on the first reserve. render resets len but keeps data, so a reused buffer reallocates only when
// a line outgrows every earlier one.
typedef struct {
  char* data;
  size_t len;
  size_t cap;
  int to_file;  // qf_floor: for the file destination, else the null one
} line_buf;

// Returns 0 at once when extra more bytes fit. Otherwise it doubles from the current cap (or 512)
// until they fit: len 500, cap 512, extra 600 gives 1024, then 2048. If realloc fails, it returns
// -1 and leaves data and cap unchanged.
static int buf_reserve(line_buf* b, size_t extra) {
  if (b->len + extra <= b->cap) return 0;
  size_t cap = b->cap ? b->cap : 512;
  while (cap < b->len + extra) cap *= 2;
  char* p = (char*)realloc(b->data, cap);
  if (p == NULL) return -1;
  b->data = p;
  b->cap = cap;
  return 0;
}

// Checks no room: every caller reserves at least n bytes first.
static inline void put(line_buf* b, const char* s, size_t n) {
  memcpy(b->data + b->len, s, n);
  b->len += n;
}

// ---- rendering ------------------------------------------------------------------------------

// The text quoted, escaped a byte at a time.
static int put_escaped(line_buf* b, const char* p, size_t n) {
  if (buf_reserve(b, n * 6 + 2) < 0) return -1;
  char* out = b->data + b->len;
  *out++ = '"';
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)p[i];
    // Bytes 0x80 and above pass through unchanged, so UTF-8 text stays as its bytes. Only control
    // bytes, the quote and the backslash are escaped.
    if (c >= 0x20 && c != '"' && c != '\\') {
      *out++ = (char)c;
    } else {
      static const char hex[] = "0123456789abcdef";
      *out++ = '\\';
      switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default:
          memcpy(out, "u00", 3);
          out[3] = hex[c >> 4];
          out[4] = hex[c & 15];
          out += 5;
      }
    }
  }
  *out++ = '"';
  b->len = (size_t)(out - b->data);
  return 0;
}

static int put_text(line_buf* b, const char* p, size_t n);

static int put_str(line_buf* b, PyObject* s) {
  Py_ssize_t n;
  const char* p;
  // A compact ASCII string's bytes are read in place. Any other string goes through the UTF-8 API,
  // and a failure there returns -1 with Python's error set.
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    n = PyUnicode_GET_LENGTH(s);
    p = (const char*)PyUnicode_DATA(s);
  } else if ((p = PyUnicode_AsUTF8AndSize(s, &n)) == NULL) {
    return -1;
  }
  return put_text(b, p, (size_t)n);
}

// Writes v's decimal digits without a terminator and returns how many there are, at most 20. The
// do loop makes 0 give "0".
static size_t format_u64(char* out, uint64_t v) {
  char tmp[20];
  size_t n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

static int put_float(line_buf* b, double v);

static int put_value(line_buf* b, PyObject* v);

// Only exact lists and tuples get here, so the fast-sequence macros read their items directly.
// Nested values recurse through put_value.
static int put_list(line_buf* b, PyObject* v) {
  Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
  PyObject** items = PySequence_Fast_ITEMS(v);
  if (buf_reserve(b, 1) < 0) return -1;
  put(b, "[", 1);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i != 0) {
      if (buf_reserve(b, 1) < 0) return -1;
      put(b, ",", 1);
    }
    if (put_value(b, items[i]) < 0) return -1;
  }
  if (buf_reserve(b, 1) < 0) return -1;
  put(b, "]", 1);
  return 0;
}

static int put_value(line_buf* b, PyObject* v) {
  if (PyUnicode_CheckExact(v)) return put_str(b, v);
  if (v == Py_True || v == Py_False || v == Py_None) {
    // Five bytes covers the longest of the three words.
    if (buf_reserve(b, 5) < 0) return -1;
    if (v == Py_True)
      put(b, "true", 4);
    else if (v == Py_False)
      put(b, "false", 5);
    else
      put(b, "null", 4);
    return 0;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // The x == -1 test tells a real -1 apart from a failed conversion.
    if (overflow != 0 || (x == -1 && PyErr_Occurred())) return -1;
    // Twenty-one bytes: a sign and up to twenty digits.
    if (buf_reserve(b, 21) < 0) return -1;
    if (x < 0) put(b, "-", 1);
    // Negating as unsigned keeps the most negative value right: 0 - (uint64_t)x gives
    // 9223372036854775808.
    b->len += format_u64(b->data + b->len, x < 0 ? 0 - (uint64_t)x : (uint64_t)x);
    return 0;
  }
  if (PyFloat_CheckExact(v)) return put_float(b, PyFloat_AS_DOUBLE(v));
  if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return put_list(b, v);
  PyErr_SetString(PyExc_TypeError, "floor: unsupported value");
  return -1;
}

// first is shared across all three dicts, so a comma goes before every member except the line's
// first. Both the comma and the colon come out of the two bytes reserved here.
static int put_members(line_buf* b, PyObject* dict, int* first) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) {
      PyErr_SetString(PyExc_TypeError, "floor: keys are str");
      return -1;
    }
    if (buf_reserve(b, 2) < 0) return -1;
    if (!*first) put(b, ",", 1);
    *first = 0;
    if (put_str(b, key) < 0) return -1;
    put(b, ":", 1);
    if (put_value(b, value) < 0) return -1;
  }
  return 0;
}

// The date and time to the second, formatted once per second per thread.
static __thread __attribute__((tls_model("initial-exec"))) time_t cached_second = -1;
static __thread __attribute__((tls_model("initial-exec"))) char cached_prefix[20];

static int put_timestamp(line_buf* b) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // strftime runs only when the second changes. Otherwise the cached 19-character prefix is
  // reused.
  if (ts.tv_sec != cached_second) {
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    strftime(cached_prefix, sizeof cached_prefix, "%Y-%m-%dT%H:%M:%S", &tm);
    cached_second = ts.tv_sec;
  }
  if (buf_reserve(b, 32) < 0) return -1;
  put(b, "\"", 1);
  put(b, cached_prefix, 19);
  char frac[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  // The microseconds are filled in from the right as six zero-padded digits: tv_nsec 42000000
  // gives ".042000Z".
  long us = ts.tv_nsec / 1000;
  for (int i = 6; i >= 1; --i, us /= 10) frac[i] = (char)('0' + us % 10);
  put(b, frac, 8);
  put(b, "\"", 1);
  return 0;
}

// The members after the fields: logger, level, severity, timestamp, service, message.
static int render(line_buf* b, PyObject* const* args) {
  // Only the first seven of the nine bound arguments are read.
  PyObject *service = args[0], *logger = args[1], *level = args[2], *message = args[3];
  b->len = 0;
  if (buf_reserve(b, 1) < 0) return -1;
  put(b, "{", 1);
  int first = 1;
  for (int i = 4; i < 7; ++i) {
    if (!PyDict_CheckExact(args[i])) {
      PyErr_SetString(PyExc_TypeError, "floor: fields are dicts");
      return -1;
    }
    if (put_members(b, args[i], &first) < 0) return -1;
  }
  // If this check fails, the members already written stay in the buffer until the next render
  // resets len.
  if (!PyUnicode_CheckExact(level) || !PyUnicode_EqualToUTF8(level, "info")) {
    PyErr_SetString(PyExc_ValueError, "floor: level is \"info\"");
    return -1;
  }
  if (buf_reserve(b, 16) < 0) return -1;
  // If no dict member was written, logger opens the object without a comma.
  put(b, first ? "\"logger\":" : ",\"logger\":", first ? 9 : 10);
  if (put_str(b, logger) < 0) return -1;
  static const char level_text[] = ",\"level\":\"INFO\",\"severity\":6,\"timestamp\":";
  // sizeof counts the terminator, so the reserve is one byte more than the put writes.
  if (buf_reserve(b, sizeof level_text) < 0) return -1;
  put(b, level_text, sizeof level_text - 1);
  if (put_timestamp(b) < 0) return -1;
  if (buf_reserve(b, 12) < 0) return -1;
  put(b, ",\"service\":", 11);
  if (put_str(b, service) < 0) return -1;
  if (buf_reserve(b, 12) < 0) return -1;
  put(b, ",\"message\":", 11);
  if (put_str(b, message) < 0) return -1;
  if (buf_reserve(b, 2) < 0) return -1;
  put(b, "}\n", 2);
  return 0;
}

#endif
