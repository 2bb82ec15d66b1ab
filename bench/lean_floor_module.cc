// qf_lean_floor: the least a C++ extension does for the canonical record, the floor the writer's
// `log` is read against in bench/instructions.py. It renders as qf_floor does (floor_render.h) and
// differs where qf_floor pays for what such an extension need not:
// - the hand-off is a bounded lock-free ring: the producer claims a slot with one compare-exchange,
//   copies the line into it and publishes it with one release store; a lock is taken only to wake
//   a consumer that went to sleep, or to wait at a full ring (detached from the interpreter). No
//   allocation per record; a line longer than a slot goes as a heap copy.
// - a float is written by the module's own writer, without allocating (qf_floor's fallback
//   allocates through PyOS_double_to_string).
// - a string with nothing to escape is screened and copied sixteen bytes at a time, as the real
//   renderer does (qf_floor goes a byte at a time, about 12 instructions a byte).
//
// log(service, logger, level, message, bound, call, context, a, b) renders and hands off;
// render(...) returns the line as bytes; flush() waits until the consumer took every line handed
// off before it and returns the count taken.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <string>

#include "core/line_out.h"
#include "core/render/json_text.h"
#include "floor_render.h"

// ---- a string, screened sixteen bytes at a time -----------------------------------------------

#if defined(__SSE2__)
// The bytes of a block that need escaping: below 0x20, '"' or '\\'.
static inline unsigned escapes(__m128i v) {
  const __m128i printable = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x20)), v);
  const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(special, printable))) ^ 0xffffu;
}
#endif

// A text with nothing to escape is copied a block at a time, each block stored as it was screened;
// a short text's block is read whole when it stays inside its page (past the text's end, never past
// mapped memory). Anything else, and a text that needs escaping, goes a byte at a time.
static int put_text(line_buf* b, const char* p, size_t n) {
#if defined(__SSE2__)
  if (buf_reserve(b, n + 18) < 0) return -1;
  char* out = b->data + b->len;
  bool clean = false;
  if (n < 16) {
    if ((reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      clean = (escapes(v) & ((1u << n) - 1)) == 0;
      if (clean) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1), v);
    }
  } else {
    size_t i = 0;
    for (clean = true; clean && i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      clean = escapes(v) == 0;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + i), v);
    }
    if (clean && i < n) {  // the last sixteen bytes, some screened already
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      clean = escapes(v) == 0;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + n - 16), v);
    }
  }
  if (clean) {
    out[0] = '"';
    out[n + 1] = '"';
    b->len += n + 2;
    return 0;
  }
#endif
  return put_escaped(b, p, n);
}

// ---- the float, as the module writes it ---------------------------------------------------------

// The module's own float writer (shortest round-trip digits, composed in the line), so the floor
// writes every float as `log` does; through a scratch string, then copied into the line.
static int put_float(line_buf* b, double v) {
  static thread_local std::string scratch;
  scratch.clear();
  {
    qf::line_out out(scratch);
    qf::write_json_double(v, out);
  }
  if (buf_reserve(b, scratch.size()) < 0) return -1;
  put(b, scratch.data(), scratch.size());
  return 0;
}

// ---- the hand-off -----------------------------------------------------------------------------

namespace {

constexpr uint64_t kSlots = 1024;  // a power of two
constexpr size_t kSlotBytes = 512;

// Free for the producer that claims position p when seq == p; holds p's line when seq == p + 1;
// the consumer frees it for the next lap with seq = p + kSlots.
struct alignas(64) Slot {
  std::atomic<uint64_t> seq;
  uint32_t len;
  char* big;  // a line longer than data: a heap copy the consumer frees
  char data[kSlotBytes - 24];
};
static_assert(sizeof(Slot) == kSlotBytes);

Slot ring[kSlots];

struct {
  alignas(64) std::atomic<uint64_t> tail{0};  // the next position a producer claims
  alignas(64) std::atomic<uint64_t> done{0};  // positions the consumer has finished with
  std::atomic<int> consumer_sleeping{0};      // set by the consumer, cleared by whoever wakes it
  std::atomic<int> waiters{0};                // producers at a full ring, and flushes
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ready = PTHREAD_COND_INITIALIZER;  // the consumer's sleep
  pthread_cond_t room = PTHREAD_COND_INITIALIZER;   // slots freed, done moved
  std::atomic<bool> started{false};
  int start_error = 0;
} hand;

pthread_once_t start_once = PTHREAD_ONCE_INIT;

// A whole batch is taken before `done` moves and waiters are woken: one wake-up per batch.
void* consume(void*) {
  uint64_t head = 0;
  for (;;) {
    uint64_t bytes = 0;
    const uint64_t first = head;
    for (;;) {
      Slot& s = ring[head & (kSlots - 1)];
      if (s.seq.load(std::memory_order_acquire) != head + 1) break;
      bytes += s.len;  // the null destination
      if (s.big != nullptr) {
        std::free(s.big);
        s.big = nullptr;
      }
      s.seq.store(head + kSlots, std::memory_order_release);
      ++head;
    }
    __asm__ volatile("" : : "r"(bytes));
    if (head != first) {
      hand.done.store(head, std::memory_order_release);
      std::atomic_thread_fence(std::memory_order_seq_cst);  // against a waiter's increment, then check
      if (hand.waiters.load(std::memory_order_relaxed) != 0) {
        pthread_mutex_lock(&hand.mu);
        pthread_cond_broadcast(&hand.room);
        pthread_mutex_unlock(&hand.mu);
      }
      continue;
    }
    // Announce the sleep, then look once more: a producer that published before the fence is
    // seen here, one that publishes after it sees the flag (the same pair of fences there).
    hand.consumer_sleeping.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ring[head & (kSlots - 1)].seq.load(std::memory_order_acquire) == head + 1) {
      hand.consumer_sleeping.store(0, std::memory_order_relaxed);
      continue;
    }
    pthread_mutex_lock(&hand.mu);
    while (hand.consumer_sleeping.load(std::memory_order_relaxed) != 0) pthread_cond_wait(&hand.ready, &hand.mu);
    pthread_mutex_unlock(&hand.mu);
  }
  return nullptr;
}

void start_consumer() {
  for (uint64_t i = 0; i < kSlots; ++i) ring[i].seq.store(i, std::memory_order_relaxed);
  pthread_t t;
  hand.start_error = pthread_create(&t, nullptr, consume, nullptr);
  if (hand.start_error == 0) {
    pthread_detach(t);
    hand.started.store(true, std::memory_order_release);
  }
}

void wake_consumer() {
  pthread_mutex_lock(&hand.mu);
  if (hand.consumer_sleeping.load(std::memory_order_relaxed) != 0) {
    hand.consumer_sleeping.store(0, std::memory_order_relaxed);
    pthread_cond_signal(&hand.ready);
  }
  pthread_mutex_unlock(&hand.mu);
}

// Waits, detached, until the consumer frees the slot position `pos` needs (or `done` reaches
// `pos` when `slot` is null: a flush).
void wait_for(const Slot* slot, uint64_t pos) {
  Py_BEGIN_ALLOW_THREADS hand.waiters.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  pthread_mutex_lock(&hand.mu);
  if (slot != nullptr) {
    while (static_cast<int64_t>(slot->seq.load(std::memory_order_acquire) - pos) < 0)
      pthread_cond_wait(&hand.room, &hand.mu);
  } else {
    while (hand.done.load(std::memory_order_acquire) < pos) pthread_cond_wait(&hand.room, &hand.mu);
  }
  pthread_mutex_unlock(&hand.mu);
  hand.waiters.fetch_sub(1, std::memory_order_relaxed);
  Py_END_ALLOW_THREADS
}

int hand_off(const char* line, size_t len) {
  char* big = nullptr;
  if (len > sizeof Slot::data) {
    big = static_cast<char*>(std::malloc(len));
    if (big == nullptr) {
      PyErr_NoMemory();
      return -1;
    }
    std::memcpy(big, line, len);
  }
  uint64_t pos = hand.tail.load(std::memory_order_relaxed);
  Slot* s;
  for (;;) {
    s = &ring[pos & (kSlots - 1)];
    const auto lap = static_cast<int64_t>(s->seq.load(std::memory_order_acquire) - pos);
    if (lap == 0) {
      if (hand.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else {
      if (lap < 0) wait_for(s, pos);  // full: the consumer still holds this slot's last lap
      pos = hand.tail.load(std::memory_order_relaxed);
    }
  }
  if (big == nullptr) std::memcpy(s->data, line, len);
  s->big = big;
  s->len = static_cast<uint32_t>(len);
  s->seq.store(pos + 1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);  // the publication, then the look at the flag
  if (hand.consumer_sleeping.load(std::memory_order_relaxed) != 0) wake_consumer();
  return 0;
}

thread_local line_buf local_line __attribute__((tls_model("initial-exec")));

int bind_args(Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 9 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) return 0;
  PyErr_SetString(PyExc_TypeError, "lean floor: 9 positional arguments");
  return -1;
}

// ---- methods ----------------------------------------------------------------------------------

PyObject* lean_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (bind_args(nargs, kwnames) < 0) return nullptr;
  if (!hand.started.load(std::memory_order_acquire)) {
    pthread_once(&start_once, start_consumer);
    if (!hand.started.load(std::memory_order_acquire)) {
      PyErr_SetString(PyExc_RuntimeError, "lean floor: cannot start the consumer");
      return nullptr;
    }
  }
  line_buf* b = &local_line;
  if (render(b, args) < 0 || hand_off(b->data, b->len) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* lean_render(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (bind_args(nargs, kwnames) < 0) return nullptr;
  line_buf b{};
  PyObject* out = render(&b, args) < 0 ? nullptr : PyBytes_FromStringAndSize(b.data, static_cast<Py_ssize_t>(b.len));
  std::free(b.data);
  return out;
}

PyObject* lean_flush(PyObject*, PyObject*) {
  const uint64_t target = hand.tail.load(std::memory_order_acquire);
  if (hand.done.load(std::memory_order_acquire) < target) wait_for(nullptr, target);
  return PyLong_FromUnsignedLongLong(hand.done.load(std::memory_order_acquire));
}

PyMethodDef lean_methods[] = {
    {"log", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(lean_log)), METH_FASTCALL | METH_KEYWORDS,
     "Render and hand off."},
    {"render", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(lean_render)),
     METH_FASTCALL | METH_KEYWORDS, "The line, as bytes."},
    {"flush", lean_flush, METH_NOARGS, "Wait until the consumer took every line handed off; the count taken."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot lean_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef lean_module = {
    PyModuleDef_HEAD_INIT, "qf_lean_floor", "The lean floor of the logging path.", 0, lean_methods, lean_slots,
};

}  // namespace

PyMODINIT_FUNC PyInit_qf_lean_floor(void) { return PyModuleDef_Init(&lean_module); }
