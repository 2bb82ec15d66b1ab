#include "core/writer/line_writer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <utility>

#include "core/fork.h"
#include "core/os.h"
#include "core/queue/consumer_wake.h"
#include "core/queue/segment_queue.h"
#include "core/queue/spare_pool.h"
#include "core/queue/spare_stash.h"
#include "core/queue/spin.h"

namespace qf {

struct writer_shared {
  writer_shared(std::uint64_t max, bool start_paused) : maxsize(max), lines(max), paused(start_paused) {}

  // At most a full queue's worth of small buffers (up to 16 KiB each) and, beside them, big ones, at
  // most 4 MiB in all. An idle worker trims the small ones to what producers took since it was last
  // idle (at least 64), the big ones to the big lines that came meanwhile. Buffers under 64 bytes
  // are not worth keeping.
  static constexpr std::size_t spare_capacity_limit = 16 * 1024;
  static spare_pool<std::string>::bounds spare_bounds(std::uint64_t maxsize) noexcept {
    return {.count = static_cast<std::size_t>(std::min<std::uint64_t>(maxsize - 1, 16383)) + 1,
            .bytes = 4 * 1024 * 1024,
            .big_bytes = spare_capacity_limit,
            .kept_idle = 64};
  }
  static std::size_t spare_worth(const std::string& line) noexcept {
    return line.capacity() < 64 ? 0 : line.capacity();
  }

  const std::uint64_t maxsize;
  // Names this writer's buffers in a producer thread's stash.
  const std::uint64_t id = new_stash_owner();
  // Lines in order, admitted without the mutex: closed, full and the slots reserved for blocked
  // producers are decided by one compare-exchange there.
  segment_queue<std::string> lines;

  // What a producer that has just published a line reads, rarely written: whether the worker must
  // be signalled, whether producers are blocked (the worker reserves slots for them) and the target
  // of a waiting flush (0: none).
  //
  // Right after running dry the worker lingers for a short pause: while lines keep coming it picks
  // them up without being signalled, unless the queue grows deep. A wake-up per line cost a
  // producer ~1.3 us of its ~4.3 us (writer.log to the null target, same run).
  alignas(64) consumer_wake wake;
  std::atomic<bool> producers_blocked{false};
  std::atomic<std::uint64_t> flush_target_hint{0};
  // Whether a flush or close measures progress against a stall bound: only then does the worker
  // read the clock for every line it completes.
  std::atomic<bool> measured{false};
  std::atomic<std::uint64_t> dropped{0};  // refused as full by try_enqueue only

  // Guards the state below: the worker takes it once per batch; producers only to wake it or to
  // wait for room.
  alignas(64) std::mutex mu;
  std::optional<std::uint64_t> flush_target;
  std::uint64_t dequeued = 0;
  std::uint64_t written = 0;
  std::uint64_t sink_errors = 0;
  std::uint64_t completed = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t flushed = 0;
  // The queue's head at the last settle: the lines claimed since, with `dequeued`, are every line
  // ever admitted, so no admission counts anything.
  std::uint64_t settled_head = 0;
  bool closed = false;
  bool worker_done = false;
  bool paused;
  std::condition_variable work_available;   // the worker waits
  std::condition_variable progress;         // flush and close wait
  std::condition_variable space_available;  // blocking producers wait
  std::uint64_t blocked_producers = 0;      // waiting on space_available
  std::uint64_t stall_waiters = 0;          // flushes and closes with a stall bound (see measured)
  // Of the slots the queue holds reserved for blocked producers (one per producer, never more than
  // there are), those whose producers have not been woken yet, and the lines written since the
  // first of them was reserved (see reserve_and_wake).
  std::uint64_t reserved_unwoken = 0;
  std::uint64_t lines_since_reserved = 0;

  // Emptied buffers of written lines, handed back to producers that recycle (see take_spare). Big
  // ones are kept apart for the producers that render big lines: a new one of those is fresh memory
  // whose every page faults, and a line that outgrows its buffer copies itself at each doubling.
  // Its own lock: producers take it once per stash of buffers, the worker once per batch.
  std::mutex spares_mu;
  spare_pool<std::string> spares{spare_bounds(maxsize)};

  // The lines the worker has taken since it last settled, and their progress, published per line.
  // The low half of `batch_progress_word` grows by one when a line is given to the sink and by one
  // when the sink is done with it; the high half counts the lines written, bumped in the same step
  // as their completion. So one load gives lines taken, completed and written consistently, and
  // the errors of every completed line were added before it. The worker folds them into the
  // counters whenever it takes the mutex.
  static constexpr std::uint64_t written_one = std::uint64_t{1} << 32;
  // The worker writes these for every line: a cache line of their own.
  alignas(64) std::atomic<std::uint64_t> batch_progress_word{0};
  std::atomic<std::uint64_t> batch_errors{0};
  // When a line was last completed (steady clock ticks), while measured: the stall rule's
  // progress time. A line completed before a waiter began measuring is older than its start.
  std::atomic<std::int64_t> last_completion{0};

  struct batch_progress {
    std::uint64_t started, completed, written;
  };
  batch_progress progress_now() const noexcept {
    const std::uint64_t word = batch_progress_word.load(std::memory_order_seq_cst);
    const std::uint64_t steps = word & (written_one - 1);
    return {(steps + 1) / 2, steps / 2, word >> 32};
  }
  std::uint64_t completed_now() const noexcept { return completed + progress_now().completed; }

  // Under the mutex: the batch's progress with the lines admitted at one instant. The worker
  // counts a line as taken before the queue frees its slot, so while no line is taken between the
  // two reads of the progress, the admissions read between them never count a freed slot the
  // progress does not: depth stays within maxsize.
  struct snapshot {
    batch_progress p;
    std::uint64_t enqueued;
  };
  snapshot snapshot_now() const noexcept {
    batch_progress p = progress_now();
    for (;;) {
      const std::uint64_t claimed = lines.claimed_since(settled_head);
      const batch_progress again = progress_now();
      if (again.started == p.started) return {again, dequeued + claimed};
      p = again;
    }
  }
  std::uint64_t enqueued_now() const noexcept { return snapshot_now().enqueued; }

  // Under the mutex, by the worker once a line has left the queue: reserves the free slots for
  // blocked producers not yet woken. Returns how many to wake.
  std::uint64_t reserve_for_blocked() noexcept {
    const std::uint64_t reserved = lines.reserved();
    return blocked_producers > reserved ? lines.reserve(blocked_producers - reserved) : 0;
  }
  // Under the mutex, by a producer leaving the wait, with or without a slot.
  void unblock_producer() noexcept {
    if (--blocked_producers == 0) producers_blocked.store(false, std::memory_order_seq_cst);
    lines.release_reserved_beyond(blocked_producers);
    reserved_unwoken = std::min(reserved_unwoken, lines.reserved());
  }
  // Blocked producers are woken once this many lines were written since a slot was reserved for
  // them, or once this many slots are free or theirs: a producer held at a full queue then wakes
  // once per this many lines, not once per line (a futex call each way per line cost the file
  // path a quarter of its speed), and is still admitted within this many lines however fast
  // others refill the queue. 1 for queues under 64 lines.
  std::uint64_t wake_batch() const noexcept { return std::clamp<std::uint64_t>(maxsize / 32, 1, 64); }
  // Under the mutex, by the worker once a line has left the queue: reserves free slots for the
  // blocked producers and returns how many to wake now.
  std::uint64_t reserve_and_wake() noexcept {
    reserved_unwoken += reserve_for_blocked();
    if (reserved_unwoken == 0) {
      lines_since_reserved = 0;
      return 0;
    }
    const std::uint64_t batch = wake_batch();
    if (++lines_since_reserved < batch && maxsize - lines.depth() < batch) return 0;
    lines_since_reserved = 0;
    return std::exchange(reserved_unwoken, 0);
  }
  // A lingering worker is signalled once this many lines wait (never later than a full queue).
  std::uint64_t linger_wake_depth() const noexcept { return std::min<std::uint64_t>(maxsize - 1, 255) + 1; }

  // By a producer that has just published a line.
  void wake_worker_for_line() {
    wake.after_publish(mu, work_available, [&] { return lines.depth() >= linger_wake_depth(); });
  }

  // Under the mutex, by the worker: the batch's progress into the counters.
  void settle_batch() noexcept {
    const batch_progress p = progress_now();
    dequeued += p.started;
    completed += p.completed;
    written += p.written;
    sink_errors += batch_errors.exchange(0, std::memory_order_relaxed);
    settled_head = lines.head_position();
    batch_progress_word.store(0, std::memory_order_seq_cst);
  }

  void set_flush_target(std::optional<std::uint64_t> target) noexcept {
    flush_target = target;
    flush_target_hint.store(target.value_or(0), std::memory_order_release);
  }

  void count_sink_call(bool failed, std::uint64_t absorbed) noexcept {
    sink_errors += std::max<std::uint64_t>(failed ? 1 : 0, absorbed);
  }
};

namespace {

// A sink that throws (an allocation failure in a copy, say) has failed that call, nothing more.
template <class F>
bool sink_call_failed(F&& call) noexcept {
  try {
    return !call().has_value();
  } catch (...) {
    return true;
  }
}

std::uint64_t take_errors(sink& out) noexcept {
  try {
    return out.take_error_count();
  } catch (...) {
    return 1;
  }
}

std::int64_t steady_ticks() noexcept { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// How long a worker that just ran dry waits for more lines before it sleeps until signalled: the
// most a line can wait in the queue while lines keep coming.
constexpr std::chrono::microseconds linger_pause{500};

// The written lines' buffers a worker keeps for the pool until the end of its batch: a batch ends
// once it has this many.
constexpr std::size_t spare_batch = 256;

using line_stash = spare_stash<std::string>;

// take_spare's way when the stash cannot serve: a big buffer wanted, the thread's first line, a
// stash of another writer's buffers, or an empty one. Ordinary buffers reach a producer a few at a
// time through its thread's stash, so the pool's lock is taken once per several lines.
[[gnu::noinline]] void take_spare_slow(writer_shared& s, std::string& line, bool wants_big) {
  if (wants_big) {
    // A producer whose buffer had to be big is likely to render big lines again: it gets a big
    // spare back when there is one, the others never take those.
    std::lock_guard lk(s.spares_mu);
    if (s.spares.take(line, true)) line.clear();  // here, on the producer, which writes it next anyway
    return;
  }
  if (line_stash::refill_and_take(s.id, line, s.spares, s.spares_mu)) line.clear();
}

// Replaces the accepted `line` with an emptied buffer of a written line, as hand_over promises.
inline void take_spare(writer_shared& s, std::string& line, bool wants_big) {
  if (!wants_big && line_stash::take(s.id, line)) [[likely]] {
    line.clear();
    return;
  }
  take_spare_slow(s, line, wants_big);
}

[[gnu::noinline]] void note_big_line(writer_shared& s) {
  std::lock_guard lk(s.spares_mu);
  s.spares.note_big();
}

// What follows an accepted line's claim, outside every lock: the worker's wake-up and the buffer
// the producer gets back.
inline void after_accepted(writer_shared& s, std::string& line, buffer_back back, bool wants_big, bool big_line) {
  s.wake_worker_for_line();
  if (big_line) [[unlikely]]
    note_big_line(s);
  if (back == buffer_back::spare) {
    take_spare(s, line, wants_big);
  } else {
    line = std::string();
  }
}

// The written lines' buffers become spares, as far as the pool's bounds allow; the rest are freed
// here, on the worker. Not cleared here: that would write the buffer on this thread, and the
// producer that takes it next would pull it back across cores.
void recycle(writer_shared& s, std::vector<std::string>& written) noexcept {
  if (written.empty()) return;
  {
    std::lock_guard lk(s.spares_mu);
    for (std::string& line : written) s.spares.keep(line, writer_shared::spare_worth(line));
  }
  written.clear();
}

// Wakes blocked producers for the slot a line just freed by leaving the queue. seq_cst against the
// producers' registration: either a producer about to wait sees this line's slot free, or this
// sees the producer and takes the mutex to wake it.
void wake_blocked_producers(writer_shared& s) {
  if (!s.producers_blocked.load(std::memory_order_seq_cst)) return;
  std::uint64_t wake;
  {
    std::lock_guard lk(s.mu);
    wake = s.reserve_and_wake();
  }
  if (wake == 1) {
    s.space_available.notify_one();
  } else if (wake > 1) {
    s.space_available.notify_all();
  }
}

// Writes the queued lines without the mutex, each as it leaves the queue, freeing its slot for
// the producers at once. Stops once no line is queued, once a waiting flush's target is reached,
// or when the batch must be settled.
void write_lines(writer_shared& s, sink& out, std::vector<std::string>& written) {
  for (;;) {
    std::string* next = s.lines.front();
    if (next == nullptr) {
      if (!s.lines.pending()) return;
      // A producer between its claim and its store: a few instructions, unless it was preempted.
      backoff wait;
      while ((next = s.lines.front()) == nullptr) wait.snooze();
    }
    std::string& line = *next;  // written where it is: the queue keeps it until the next front()
    // Taken before its slot is freed: a snapshot never sees the room without the line taken.
    s.batch_progress_word.fetch_add(1, std::memory_order_seq_cst);
    s.lines.pop();
    wake_blocked_producers(s);
    const bool failed = sink_call_failed([&] { return out.write(line); });
    const std::uint64_t absorbed = take_errors(out);
    if (const std::uint64_t e = std::max<std::uint64_t>(failed ? 1 : 0, absorbed)) {
      s.batch_errors.fetch_add(e, std::memory_order_relaxed);
    }
    if (s.measured.load(std::memory_order_seq_cst)) s.last_completion.store(steady_ticks(), std::memory_order_relaxed);
    const std::uint64_t word =
        s.batch_progress_word.fetch_add(1 + (failed ? 0 : writer_shared::written_one), std::memory_order_seq_cst);
    const std::uint64_t steps = (word + 1) & (writer_shared::written_one - 1);
    // Within the capacity reserved at the start, so keeping never allocates; without it, freed here.
    if (written.size() < written.capacity()) {
      written.push_back(std::move(line));
    } else {
      line = std::string();
    }
    const std::uint64_t target = s.flush_target_hint.load(std::memory_order_acquire);
    if (target != 0 && s.completed + steps / 2 >= target) return;
    if (steps >= writer_shared::written_one / 2) return;  // settle before the low half could fill
    if (written.size() == spare_batch) return;
  }
}

// Under the mutex: waits until there is work (a queued line, unless paused). False once the
// writer is closed and drained. `busy`: lines were taken since the worker last waited.
bool wait_for_work(writer_shared& s, std::unique_lock<std::mutex>& lk, bool& busy) {
  for (;;) {
    if (s.paused && !s.closed) {
      s.work_available.wait(lk);
      continue;
    }
    if (s.lines.pending()) {
      busy = true;
      return true;
    }
    if (s.closed) return false;
    if (std::exchange(busy, false) && !s.flush_target) {
      s.wake.linger(lk, s.work_available, linger_pause, [&] { return s.lines.pending(); });
      continue;
    }
    {
      std::lock_guard spares_lk(s.spares_mu);
      s.spares.trim();
    }
    s.wake.sleep(lk, s.work_available, [&] { return s.closed || s.lines.pending(); });
  }
}

// Under the mutex, released while the sink flushes: every completed line is then flushed;
// `publish` updates the state under the mutex before waiting flushes and closes are told.
template <class Publish>
void flush_sink(writer_shared& s, sink& out, std::unique_lock<std::mutex>& lk, Publish publish) {
  lk.unlock();
  const bool failed = sink_call_failed([&] { return out.flush(); });
  const std::uint64_t absorbed = take_errors(out);
  lk.lock();
  s.count_sink_call(failed, absorbed);
  s.flushed = s.completed;
  publish();
  lk.unlock();
  s.progress.notify_all();
}

void run_worker(std::shared_ptr<writer_shared> shared, std::unique_ptr<sink> out) {
  writer_shared& s = *shared;
  std::vector<std::string> written;  // this batch's buffers, for the pool
  try {
    written.reserve(spare_batch);
  } catch (...) {
    // Without room to keep them, written lines' buffers are freed as they are written.
  }
  std::unique_lock lk(s.mu);
  bool busy = false;
  for (;;) {
    if (!wait_for_work(s, lk, busy)) break;
    lk.unlock();
    write_lines(s, *out, written);
    recycle(s, written);
    lk.lock();
    s.settle_batch();
    const bool drained = !s.lines.pending();
    if (!drained && !(s.flush_target && s.completed >= *s.flush_target)) continue;

    // The last line stays in flight until the flush that follows it is done.
    s.in_flight = 1;
    flush_sink(s, *out, lk, [&] {
      if (s.flush_target && *s.flush_target <= s.completed) s.set_flush_target(std::nullopt);
      s.in_flight = 0;
    });
    lk.lock();
  }
  flush_sink(s, *out, lk, [&] {
    s.set_flush_target(std::nullopt);
    s.worker_done = true;
  });
  out.reset();  // files close on this thread, before `shared` is let go
}

}  // namespace

const char* outcome_text(enqueue_outcome o) noexcept {
  switch (o) {
    case enqueue_outcome::accepted: return "accepted";
    case enqueue_outcome::full: return "full";
    case enqueue_outcome::interrupted: return "interrupted";
    case enqueue_outcome::closed: break;
  }
  return "closed";
}

line_writer::line_writer(std::shared_ptr<writer_shared> shared, std::shared_ptr<message_store> store)
    : shared_(std::move(shared)), store_(std::move(store)), maxsize_(shared_->maxsize) {}

result<std::unique_ptr<line_writer>> line_writer::start(std::uint64_t maxsize, bool paused, std::unique_ptr<sink> out,
                                                        std::shared_ptr<message_store> store) {
  auto shared = std::make_shared<writer_shared>(maxsize, paused);
  std::unique_ptr<line_writer> w(new line_writer(shared, std::move(store)));
  out->share_descriptors(w->descriptors_);
  try {
    w->worker_.start([shared, out = std::move(out)]() mutable { run_worker(std::move(shared), std::move(out)); });
  } catch (...) {
    // No worker will ever finish, so the handle must not wait for one.
    std::lock_guard lk(shared->mu);
    shared->closed = true;
    shared->lines.close();
    shared->worker_done = true;
    return fail(errc::internal, "failed to spawn thread");
  }
  return w;
}

line_writer::~line_writer() {
  if (abandoned()) {
    // A forked child: the worker does not exist here and the state mutex may stay locked forever.
    worker_.leak();
    leak_after_fork(shared_);
    return;
  }
  close(drop_stall);
}

namespace {

enqueue_outcome outcome_of(claim_outcome c) noexcept {
  switch (c) {
    case claim_outcome::accepted: return enqueue_outcome::accepted;
    case claim_outcome::full: return enqueue_outcome::full;
    case claim_outcome::closed: break;
  }
  return enqueue_outcome::closed;
}

}  // namespace

enqueue_outcome line_writer::admit(std::string& line, when_full full, buffer_back back) {
  writer_shared& s = *shared_;
  const bool wants_big = line.capacity() > writer_shared::spare_capacity_limit;
  const bool big_line = line.size() > writer_shared::spare_capacity_limit;
  const claim_outcome c = s.lines.push(line);
  if (c == claim_outcome::accepted) {
    after_accepted(s, line, back, wants_big, big_line);
  } else if (c == claim_outcome::full && full == when_full::drop) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
  }
  return outcome_of(c);
}

enqueue_outcome line_writer::admit_when_room(std::string& line, buffer_back back, wait_poll* poll) {
  writer_shared& s = *shared_;
  const bool wants_big = line.capacity() > writer_shared::spare_capacity_limit;
  const bool big_line = line.size() > writer_shared::spare_capacity_limit;
  std::unique_lock lk(s.mu);
  ++s.blocked_producers;
  s.producers_blocked.store(true, std::memory_order_seq_cst);
  claim_outcome c;
  bool cut = false;
  // A slot reserved for a woken producer is this one's: every blocked producer waits under the
  // mutex, so none takes a reservation another is about to.
  try {
    while ((c = s.lines.push(line, s.lines.reserved() != 0 ? claimant::reserved : claimant::fresh)) ==
           claim_outcome::full) {
      if (!wait_slice(s.space_available, lk, std::nullopt, poll)) {
        cut = true;
        break;
      }
    }
  } catch (...) {
    // No segment for the claim: nothing was queued, and no slot may stay reserved for this producer.
    s.unblock_producer();
    throw;
  }
  s.unblock_producer();
  if (cut) {
    // A slot reserved for this producer goes to another blocked one, which must hear of it.
    const bool pass_on = s.lines.reserved() != 0;
    lk.unlock();
    if (pass_on) s.space_available.notify_all();
    return enqueue_outcome::interrupted;  // the line stays the caller's
  }
  lk.unlock();
  if (c == claim_outcome::accepted) after_accepted(s, line, back, wants_big, big_line);
  return outcome_of(c);
}

enqueue_outcome line_writer::try_enqueue(std::string line) { return admit(line, when_full::drop, buffer_back::empty); }

std::optional<std::string> line_writer::offer(std::string line) {
  if (admit(line, when_full::refuse, buffer_back::empty) == enqueue_outcome::accepted) return std::nullopt;
  return line;
}

enqueue_outcome line_writer::enqueue_blocking(std::string line) {
  return admit_when_room(line, buffer_back::empty, nullptr);
}

enqueue_outcome line_writer::enqueue(std::string line, when_full full) {
  return hand_over(line, full, buffer_back::empty);
}

template <class Pending>
line_writer::waited line_writer::wait_progress(std::unique_lock<std::mutex>& lk,
                                               std::chrono::steady_clock::time_point start, stall_bound stall,
                                               wait_poll* poll, Pending pending) {
  writer_shared& s = *shared_;
  if (stall && s.stall_waiters++ == 0) s.measured.store(true, std::memory_order_seq_cst);
  // Progress is only seen at wake-ups, so the worker's own completion time dates it.
  const wait_end end = wait_with_stall(
      s.progress, lk, start, stall, poll, pending, [&] { return s.completed_now(); },
      [&] {
        return std::chrono::steady_clock::time_point{
            std::chrono::steady_clock::duration(s.last_completion.load(std::memory_order_relaxed))};
      });
  if (stall && --s.stall_waiters == 0) s.measured.store(false, std::memory_order_relaxed);
  if (end == wait_end::stalled) return {true, abandon_stalled(lk)};
  return {};
}

std::uint64_t line_writer::abandon_stalled(std::unique_lock<std::mutex>& lk) {
  writer_shared& s = *shared_;
  s.set_flush_target(std::nullopt);
  s.closed = true;
  s.lines.close();
  s.worker_done = true;
  const std::uint64_t unfinished = s.enqueued_now() - s.completed_now();
  // While the state mutex is held, so a close that sees worker_done finds no worker to join. The
  // stuck thread keeps the shared state alive.
  worker_.let_go();
  lk.unlock();
  s.work_available.notify_all();
  s.progress.notify_all();
  s.space_available.notify_all();
  return unfinished;
}

std::uint64_t line_writer::flush(stall_bound stall, wait_poll* poll) {
  return flush_from(std::chrono::steady_clock::now(), stall, poll);
}

std::uint64_t line_writer::flush_all(std::span<const std::shared_ptr<line_writer>> writers, stall_bound stall) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t unfinished = 0;
  for (const auto& w : writers)
    if (!w->abandoned()) unfinished += w->flush_from(start, stall, nullptr);
  return unfinished;
}

std::uint64_t line_writer::flush_from(std::chrono::steady_clock::time_point start, stall_bound stall, wait_poll* poll) {
  writer_shared& s = *shared_;
  std::unique_lock lk(s.mu);
  const std::uint64_t target = s.enqueued_now();
  if (s.flushed >= target) return 0;
  s.set_flush_target(s.flush_target ? std::max(*s.flush_target, target) : target);
  if (s.wake.end_linger()) s.work_available.notify_one();
  // An interrupted flush leaves its target set: the worker flushes there and clears it as usual.
  return wait_progress(lk, start, stall, poll, [&] { return s.flushed < target && !s.worker_done; }).unfinished;
}

std::uint64_t line_writer::close(stall_bound stall, wait_poll* poll) {
  if (abandoned()) return 0;
  writer_shared& s = *shared_;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    s.lines.close();
  }
  s.work_available.notify_all();
  s.space_available.notify_all();
  {
    std::unique_lock lk(s.mu);
    if (const waited w =
            wait_progress(lk, std::chrono::steady_clock::now(), stall, poll, [&] { return !s.worker_done; });
        w.abandoned)
      return w.unfinished;
    if (!s.worker_done) return 0;  // interrupted: the worker goes on draining, a later close joins it
  }
  worker_.join();
  return 0;
}

void line_writer::resume() {
  writer_shared& s = *shared_;
  {
    std::lock_guard lk(s.mu);
    s.paused = false;
  }
  s.work_available.notify_all();
}

void line_writer::mark_abandoned() noexcept {
  abandoned_.store(true, std::memory_order_seq_cst);
  // Only in a child: in the process that runs the worker these are in use. Closing takes no lock.
  if (birth_.forked_since()) descriptors_->close_all();
}

writer_metrics line_writer::metrics() const {
  writer_shared& s = *shared_;
  std::lock_guard lk(s.mu);
  // Progress first, then errors: a completed line's errors were added before its completion, so
  // the snapshot accounts for every completed line as written or failed.
  const writer_shared::snapshot now = s.snapshot_now();
  const writer_shared::batch_progress p = now.p;
  const std::uint64_t errors = s.sink_errors + s.batch_errors.load(std::memory_order_acquire);
  const std::uint64_t dequeued = s.dequeued + p.started;
  return {now.enqueued, s.dropped.load(std::memory_order_relaxed),
          dequeued,     s.written + p.written,
          errors,       now.enqueued - dequeued,
          s.maxsize,    s.in_flight + p.started - p.completed,
          s.closed,     s.worker_done,
          s.paused};
}

std::vector<std::string> line_writer::messages() const {
  if (!store_) return {};
  return store_->snapshot();
}

}  // namespace qf
