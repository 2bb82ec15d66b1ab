// qf_floor: the least a C extension does for the canonical record of bench/run.py, so that the
// instruction counts of the real paths (bench/instructions.py) have a floor to be read against.
//
// floor.log(service, logger, level, message, bound, call, context, a, b) binds the 9 arguments of
// the writer's `log` call, reads the three dicts (keys assumed distinct, as in the canonical
// record), renders the line the real renderer gives (same members, same order) into a buffer of
// its own thread, and hands the buffer to a consumer thread, which takes it and drops the bytes
// (a null destination); the buffers go back to a free list, so nothing is allocated per record.
// noop(...) has the same call shape and does nothing. render(...) returns the line as bytes.
// to_file(path) opens a file destination, and log_file(...) is log with its lines appended there
// under the per-line protocol a file shared between processes needs (lock, stat the path, write,
// unlock): the floor of the writer's file sink end to end.
// callgrind_zero() and callgrind_dump(name) bracket a measurement under callgrind (no-ops
// elsewhere).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string.h>
#include <time.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QF_HAVE_CALLGRIND 1
#endif
#endif

#include "floor_render.h"

static int put_text(line_buf* b, const char* p, size_t n) { return put_escaped(b, p, n); }

static int put_float(line_buf* b, double v) {
  if (buf_reserve(b, 32) < 0) return -1;
  // A value that is an exact decimal of at most 15 digits prints as that decimal: no shorter text
  // reads back as the same double, so it is repr's text. Anything else goes to repr's own code.
  double scaled = v < 0 ? -v : v;
  for (int k = 0; k <= 6; ++k, scaled *= 10) {
    if (scaled >= 1e15) break;
    uint64_t m = (uint64_t)scaled;
    if ((double)m != scaled) continue;
    char digits[24];
    size_t n = format_u64(digits, m);
    char* out = b->data + b->len;
    if (v < 0) *out++ = '-';
    if ((size_t)k >= n) {
      *out++ = '0';
      *out++ = '.';
      for (size_t i = n; i < (size_t)k; ++i) *out++ = '0';
      memcpy(out, digits, n);
      out += n;
    } else {
      memcpy(out, digits, n - (size_t)k);
      out += n - (size_t)k;
      *out++ = '.';
      if (k == 0) {
        *out++ = '0';
      } else {
        memcpy(out, digits + n - k, (size_t)k);
        out += k;
      }
    }
    b->len = (size_t)(out - b->data);
    return 0;
  }
  char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, NULL);
  if (text == NULL) return -1;
  size_t n = strlen(text);
  int r = buf_reserve(b, n);
  if (r == 0) put(b, text, n);
  PyMem_Free(text);
  return r;
}

// ---- the hand-off ---------------------------------------------------------------------------

#define RING 1024

static struct {
  pthread_mutex_t mu;
  pthread_cond_t ready;    // a line is queued
  pthread_cond_t room;     // the queue has room, or it drained
  line_buf* queue[RING];   // filled buffers, oldest first from head
  size_t head, count;
  line_buf* free_list[RING + 64];
  size_t free_count;
  int consumer_waiting, busy, started;
  uint64_t taken;
} hand = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER};

static __thread __attribute__((tls_model("initial-exec"))) line_buf* local_buf;

// The file destination (to_file), or none: fds -1.
static struct {
  int fd, lock_fd;
  char path[4096];
} dest = {-1, -1, ""};

static void write_protocol(const line_buf* b) {
  struct stat st;
  flock(dest.lock_fd, LOCK_EX);
  stat(dest.path, &st);  // the file now at the path: another writer may have rotated it
  for (size_t done = 0; done < b->len;) {
    ssize_t n = write(dest.fd, b->data + done, b->len - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  flock(dest.lock_fd, LOCK_UN);
}

static void* consume(void* unused) {
  (void)unused;
  line_buf* batch[RING];
  pthread_mutex_lock(&hand.mu);
  for (;;) {
    while (hand.count == 0) {
      hand.consumer_waiting = 1;
      pthread_cond_wait(&hand.ready, &hand.mu);
      hand.consumer_waiting = 0;
    }
    size_t n = hand.count;
    for (size_t i = 0; i < n; ++i) batch[i] = hand.queue[(hand.head + i) % RING];
    hand.head = (hand.head + n) % RING;
    hand.count = 0;
    hand.busy = 1;
    pthread_mutex_unlock(&hand.mu);
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      if (batch[i]->to_file) {
        write_protocol(batch[i]);
      } else {
        bytes += batch[i]->len;  // the null destination
      }
    }
    __asm__ volatile("" : : "r"(bytes));
    pthread_mutex_lock(&hand.mu);
    for (size_t i = 0; i < n; ++i) {
      if (hand.free_count < RING + 64) {
        hand.free_list[hand.free_count++] = batch[i];
      } else {
        free(batch[i]->data);
        free(batch[i]);
      }
    }
    hand.taken += n;
    hand.busy = 0;
    pthread_cond_broadcast(&hand.room);
  }
  return NULL;
}

static int start_consumer(void) {
  if (hand.started) return 0;
  pthread_t t;
  if (pthread_create(&t, NULL, consume, NULL) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "floor: cannot start the consumer");
    return -1;
  }
  pthread_detach(t);
  hand.started = 1;
  return 0;
}

// Queues this thread's buffer and takes a free one in its place (a new one only while the free
// list is empty). Waits, detached, while the ring is full.
static int hand_off(void) {
  line_buf* full = local_buf;
  pthread_mutex_lock(&hand.mu);
  if (hand.count == RING) {
    Py_BEGIN_ALLOW_THREADS
    while (hand.count == RING) pthread_cond_wait(&hand.room, &hand.mu);
    Py_END_ALLOW_THREADS
  }
  hand.queue[(hand.head + hand.count) % RING] = full;
  ++hand.count;
  local_buf = hand.free_count != 0 ? hand.free_list[--hand.free_count] : NULL;
  int wake = hand.consumer_waiting;
  pthread_mutex_unlock(&hand.mu);
  if (wake) pthread_cond_signal(&hand.ready);
  return 0;
}

static line_buf* this_thread_buf(void) {
  if (local_buf == NULL) {
    local_buf = calloc(1, sizeof(line_buf));
    if (local_buf == NULL || buf_reserve(local_buf, 512) < 0) {
      PyErr_NoMemory();
      return NULL;
    }
  }
  return local_buf;
}

// ---- methods ----------------------------------------------------------------------------------

static int bind(Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 9 && (kwnames == NULL || PyTuple_GET_SIZE(kwnames) == 0)) return 0;
  PyErr_SetString(PyExc_TypeError, "floor: 9 positional arguments");
  return -1;
}

static PyObject* log_to(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, int to_file) {
  if (bind(nargs, kwnames) < 0) return NULL;
  if (!hand.started && start_consumer() < 0) return NULL;
  line_buf* b = this_thread_buf();
  if (b == NULL || render(b, args) < 0) return NULL;
  b->to_file = to_file;
  hand_off();
  Py_RETURN_NONE;
}

static PyObject* floor_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  (void)self;
  return log_to(args, nargs, kwnames, 0);
}

static PyObject* floor_log_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  (void)self;
  if (dest.fd < 0) {
    PyErr_SetString(PyExc_RuntimeError, "floor: log_file before to_file");
    return NULL;
  }
  return log_to(args, nargs, kwnames, 1);
}

static PyObject* floor_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  (void)self;
  (void)args;
  if (bind(nargs, kwnames) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject* floor_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  (void)self;
  if (bind(nargs, kwnames) < 0) return NULL;
  line_buf b = {0};
  if (render(&b, args) < 0) {
    free(b.data);
    return NULL;
  }
  PyObject* out = PyBytes_FromStringAndSize(b.data, (Py_ssize_t)b.len);
  free(b.data);
  return out;
}

static PyObject* floor_flush(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  Py_BEGIN_ALLOW_THREADS
  pthread_mutex_lock(&hand.mu);
  while (hand.count != 0 || hand.busy) pthread_cond_wait(&hand.room, &hand.mu);
  pthread_mutex_unlock(&hand.mu);
  Py_END_ALLOW_THREADS
  return PyLong_FromUnsignedLongLong(hand.taken);
}

static PyObject* floor_to_file(PyObject* self, PyObject* path) {
  (void)self;
  const char* text = PyUnicode_AsUTF8(path);
  if (text == NULL) return NULL;
  if (strlen(text) + sizeof ".lock" > sizeof dest.path) {
    PyErr_SetString(PyExc_ValueError, "floor: path too long");
    return NULL;
  }
  char lock_path[sizeof dest.path];
  snprintf(lock_path, sizeof lock_path, "%s.lock", text);
  int fd = open(text, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int lock_fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || lock_fd < 0) {
    if (fd >= 0) close(fd);
    if (lock_fd >= 0) close(lock_fd);
    return PyErr_SetFromErrnoWithFilename(PyExc_OSError, text);
  }
  // Once: the consumer reads the destination without a lock.
  if (dest.fd >= 0) {
    close(fd);
    close(lock_fd);
    PyErr_SetString(PyExc_RuntimeError, "floor: to_file once per process");
    return NULL;
  }
  strcpy(dest.path, text);
  dest.fd = fd;
  dest.lock_fd = lock_fd;
  Py_RETURN_NONE;
}

static PyObject* callgrind_zero(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
#ifdef QF_HAVE_CALLGRIND
  CALLGRIND_ZERO_STATS;
#endif
  Py_RETURN_NONE;
}

static PyObject* callgrind_dump(PyObject* self, PyObject* name) {
  (void)self;
  const char* text = PyUnicode_AsUTF8(name);
  if (text == NULL) return NULL;
#ifdef QF_HAVE_CALLGRIND
  CALLGRIND_DUMP_STATS_AT(text);
#endif
  Py_RETURN_NONE;
}

static PyObject* under_callgrind(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
#ifdef QF_HAVE_CALLGRIND
  return PyBool_FromLong(RUNNING_ON_VALGRIND != 0);
#else
  Py_RETURN_FALSE;
#endif
}

static PyMethodDef floor_methods[] = {
    {"log", (PyCFunction)(void (*)(void))floor_log, METH_FASTCALL | METH_KEYWORDS, "Render and hand off."},
    {"noop", (PyCFunction)(void (*)(void))floor_noop, METH_FASTCALL | METH_KEYWORDS, "Bind 9 arguments."},
    {"render", (PyCFunction)(void (*)(void))floor_render, METH_FASTCALL | METH_KEYWORDS, "The line, as bytes."},
    {"flush", floor_flush, METH_NOARGS, "Wait until the consumer took every line; the count taken."},
    {"to_file", floor_to_file, METH_O, "Open the file log_file appends to."},
    {"log_file", (PyCFunction)(void (*)(void))floor_log_file, METH_FASTCALL | METH_KEYWORDS,
     "Render and hand off to the file."},
    {"callgrind_zero", callgrind_zero, METH_NOARGS, "Zero callgrind's counts."},
    {"callgrind_dump", callgrind_dump, METH_O, "Dump callgrind's counts under a name."},
    {"under_callgrind", under_callgrind, METH_NOARGS, "Running under valgrind?"},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "qf_floor", "The hand-written floor of the logging path.", 0, floor_methods, floor_slots,
};

PyMODINIT_FUNC PyInit_qf_floor(void) { return PyModuleDef_Init(&floor_module); }
