#include "core/writer/line_writer.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace qf {
namespace {

// A FIFO of lines in one growable ring, so a steady stream costs no allocation beyond the lines.
class line_ring {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  void push(std::string&& line) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(line);
    ++size_;
  }

  std::string pop() noexcept {
    std::string line = std::move(slots_[head_]);
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return line;
  }

 private:
  void grow() {
    std::vector<std::string> bigger(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::string> slots_;  // capacity is a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

struct writer_shared {
  writer_shared(std::uint64_t max, bool start_paused) : maxsize(max), paused(start_paused) {}

  const std::uint64_t maxsize;
  std::mutex mu;
  line_ring queue;
  std::optional<std::uint64_t> flush_target;
  std::uint64_t enqueued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t dequeued = 0;
  std::uint64_t written = 0;
  std::uint64_t sink_errors = 0;
  std::uint64_t completed = 0;
  std::chrono::steady_clock::time_point last_completion{};  // when `completed` last grew
  std::uint64_t in_flight = 0;
  std::uint64_t flushed = 0;
  bool closed = false;
  bool worker_done = false;
  bool paused;
  // The worker sleeps on an empty queue: the next admission must wake it. Only that admission
  // signals, so a burst costs one wake-up rather than one futex call per line.
  bool worker_idle = false;
  // Right after running dry the worker lingers for a short pause instead: while lines keep coming
  // it picks them up without being signalled, unless the queue grows deep. A wake-up per line
  // cost a producer ~1.3 us of its ~4.3 us (writer.log to the null target, same run).
  bool worker_lingering = false;
  std::condition_variable work_available;   // the worker waits
  std::condition_variable progress;         // flush and close wait
  std::condition_variable space_available;  // blocking producers wait
  std::uint64_t blocked_producers = 0;       // waiting on space_available

  // maxsize 0 wraps to the largest value, so 0 means unbounded.
  bool full() const noexcept { return maxsize - 1 < queue.size(); }
  // Blocked producers are woken once the queue is down to this depth, not at every free slot:
  // a wake-up per line cost more than the line (rotating file, writer.log blocking).
  std::uint64_t space_wake_depth() const noexcept { return maxsize - std::min<std::uint64_t>(maxsize / 2, 256); }
  // A lingering worker is signalled once this many lines wait (never later than a full queue).
  std::uint64_t linger_wake_depth() const noexcept { return std::min<std::uint64_t>(maxsize - 1, 255) + 1; }

  // Under the mutex. Closed is tested first: a closed writer never reports full. `wake` tells
  // the caller to signal work_available once it has unlocked.
  enqueue_outcome admit(std::string& line, bool& wake) {
    if (closed) return enqueue_outcome::closed;
    if (full()) return enqueue_outcome::full;
    queue.push(std::move(line));
    ++enqueued;
    wake = std::exchange(worker_idle, false);
    if (worker_lingering && queue.size() >= linger_wake_depth()) {
      worker_lingering = false;
      wake = true;
    }
    return enqueue_outcome::accepted;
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

// How long a worker that just ran dry waits for more lines before it sleeps until signalled: the
// most a line can wait in the queue while lines keep coming.
constexpr std::chrono::microseconds linger_pause{500};

void run_worker(std::shared_ptr<writer_shared> shared, std::unique_ptr<sink> out) {
  writer_shared& s = *shared;
  std::unique_lock lk(s.mu);
  bool busy = false;  // took a line since the worker last waited
  for (;;) {
    if (s.paused && !s.closed) {
      s.work_available.wait(lk);
      continue;
    }
    if (s.queue.empty()) {
      if (s.closed) break;
      if (std::exchange(busy, false) && !s.flush_target) {
        s.worker_lingering = true;
        s.work_available.wait_for(lk, linger_pause);
        s.worker_lingering = false;
        continue;
      }
      s.worker_idle = true;
      s.work_available.wait(lk);
      s.worker_idle = false;
      continue;
    }
    busy = true;
    std::string line = s.queue.pop();
    ++s.dequeued;
    ++s.in_flight;
    const bool make_room = s.blocked_producers != 0 && s.queue.size() <= s.space_wake_depth();
    lk.unlock();
    if (make_room) s.space_available.notify_all();

    bool failed = sink_call_failed([&] { return out->write(std::move(line)); });
    std::uint64_t absorbed = take_errors(*out);
    const auto now = std::chrono::steady_clock::now();
    lk.lock();
    s.count_sink_call(failed, absorbed);
    if (!failed) ++s.written;
    ++s.completed;
    s.last_completion = now;
    if (!s.queue.empty() && !(s.flush_target && s.completed >= *s.flush_target)) {
      --s.in_flight;
      continue;
    }

    lk.unlock();
    failed = sink_call_failed([&] { return out->flush(); });
    absorbed = take_errors(*out);
    lk.lock();
    s.count_sink_call(failed, absorbed);
    s.flushed = s.completed;
    if (s.flush_target && *s.flush_target <= s.completed) s.flush_target.reset();
    --s.in_flight;
    lk.unlock();
    s.progress.notify_all();
    lk.lock();
  }

  lk.unlock();
  bool failed = sink_call_failed([&] { return out->flush(); });
  std::uint64_t absorbed = take_errors(*out);
  lk.lock();
  s.count_sink_call(failed, absorbed);
  s.flushed = s.completed;
  s.flush_target.reset();
  s.worker_done = true;
  lk.unlock();
  s.progress.notify_all();
  out.reset();  // files close on this thread, before `shared` is let go
}

}  // namespace

void message_store::append(std::string line) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> message_store::snapshot() const {
  std::lock_guard lk(mu_);
  return lines_;
}

const char* outcome_text(enqueue_outcome o) noexcept {
  switch (o) {
    case enqueue_outcome::accepted:
      return "accepted";
    case enqueue_outcome::full:
      return "full";
    case enqueue_outcome::closed:
      break;
  }
  return "closed";
}

line_writer::line_writer(std::shared_ptr<writer_shared> shared, std::shared_ptr<message_store> store)
    : shared_(std::move(shared)), store_(std::move(store)), maxsize_(shared_->maxsize) {}

result<std::unique_ptr<line_writer>> line_writer::start(std::uint64_t maxsize, bool paused,
                                                        std::unique_ptr<sink> out,
                                                        std::shared_ptr<message_store> store) {
  auto shared = std::make_shared<writer_shared>(maxsize, paused);
  std::unique_ptr<line_writer> w(new line_writer(shared, std::move(store)));
  try {
    w->join_ = std::make_unique<std::thread>(run_worker, shared, std::move(out));
  } catch (...) {
    // No worker will ever finish, so the handle must not wait for one.
    std::lock_guard lk(shared->mu);
    shared->closed = true;
    shared->worker_done = true;
    return fail(errc::internal, "failed to spawn thread");
  }
  return w;
}

line_writer::~line_writer() {
  if (abandoned()) {
    // A forked child: the worker does not exist here and the state mutex may stay locked forever.
    // Leak the thread handle and our reference to the shared state; touch nothing.
    (void)join_.release();
    return;
  }
  close(drop_stall);
  shared_.~shared_ptr();
}

enqueue_outcome line_writer::try_enqueue(std::string line) {
  writer_shared& s = *shared_;
  std::unique_lock lk(s.mu);
  bool wake = false;
  enqueue_outcome o = s.admit(line, wake);
  if (o == enqueue_outcome::full) ++s.dropped;
  lk.unlock();
  if (wake) s.work_available.notify_one();
  return o;
}

std::optional<std::string> line_writer::offer(std::string line) {
  writer_shared& s = *shared_;
  std::unique_lock lk(s.mu);
  bool wake = false;
  if (s.admit(line, wake) != enqueue_outcome::accepted) return line;
  lk.unlock();
  if (wake) s.work_available.notify_one();
  return std::nullopt;
}

enqueue_outcome line_writer::enqueue_blocking(std::string line) {
  writer_shared& s = *shared_;
  std::unique_lock lk(s.mu);
  ++s.blocked_producers;
  s.space_available.wait(lk, [&] { return s.closed || !s.full(); });
  --s.blocked_producers;
  bool wake = false;
  enqueue_outcome o = s.admit(line, wake);
  lk.unlock();
  if (wake) s.work_available.notify_one();
  return o;
}

enqueue_outcome line_writer::enqueue(std::string line, bool blocking) {
  if (!blocking) return try_enqueue(std::move(line));
  std::optional<std::string> back = offer(std::move(line));
  if (!back) return enqueue_outcome::accepted;
  return enqueue_blocking(std::move(*back));
}

template <class Pending>
std::optional<std::uint64_t> line_writer::wait_progress(std::unique_lock<std::mutex>& lk, stall_bound stall,
                                                        Pending pending) {
  writer_shared& s = *shared_;
  auto done = [&] { return !pending(); };
  if (!stall) {
    s.progress.wait(lk, done);
    return std::nullopt;
  }
  using clock = std::chrono::steady_clock;
  const auto bound = std::max(std::chrono::nanoseconds::zero(), *stall);
  // Past the clock's range there is no deadline at all.
  auto deadline_from = [&](clock::time_point now) -> std::optional<clock::time_point> {
    if (bound > clock::time_point::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<clock::duration>(bound);
  };
  const clock::time_point start = clock::now();
  std::uint64_t seen = s.completed;
  std::optional<clock::time_point> deadline = deadline_from(start);
  while (pending()) {
    if (!deadline) {
      s.progress.wait(lk, done);
      break;
    }
    if (clock::now() >= *deadline) return abandon_stalled(lk);
    s.progress.wait_until(lk, *deadline);
    // The bound is on time without progress: every completed line starts it afresh. Progress is
    // only seen at wake-ups, so the worker's own completion time dates it; otherwise a line
    // finished just after a wait began would stretch the wait to twice the bound.
    if (s.completed != seen) {
      seen = s.completed;
      deadline = deadline_from(std::max(start, s.last_completion));
    }
  }
  return std::nullopt;
}

std::uint64_t line_writer::abandon_stalled(std::unique_lock<std::mutex>& lk) {
  writer_shared& s = *shared_;
  s.flush_target.reset();
  s.closed = true;
  s.worker_done = true;
  const std::uint64_t unfinished = s.enqueued - s.completed;
  {
    // Taken while the state mutex is held, so a close that sees worker_done finds no handle to
    // join. The stuck thread is leaked, never killed; it keeps the shared state alive.
    std::lock_guard g(join_mu_);
    if (join_) {
      join_->detach();
      join_.reset();
    }
  }
  lk.unlock();
  s.work_available.notify_all();
  s.progress.notify_all();
  s.space_available.notify_all();
  return unfinished;
}

std::uint64_t line_writer::flush(stall_bound stall) {
  writer_shared& s = *shared_;
  std::unique_lock lk(s.mu);
  const std::uint64_t target = s.enqueued;
  if (s.flushed >= target) return 0;
  s.flush_target = s.flush_target ? std::max(*s.flush_target, target) : target;
  if (std::exchange(s.worker_lingering, false)) s.work_available.notify_one();
  return wait_progress(lk, stall, [&] { return s.flushed < target && !s.worker_done; }).value_or(0);
}

std::uint64_t line_writer::close(stall_bound stall) {
  if (abandoned()) return 0;
  writer_shared& s = *shared_;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
  }
  s.work_available.notify_all();
  s.space_available.notify_all();
  {
    std::unique_lock lk(s.mu);
    if (auto unfinished = wait_progress(lk, stall, [&] { return !s.worker_done; })) return *unfinished;
  }
  std::unique_ptr<std::thread> worker;
  {
    std::lock_guard g(join_mu_);
    worker = std::move(join_);
  }
  if (worker && worker->joinable()) worker->join();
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

void line_writer::mark_abandoned() noexcept { abandoned_.store(true, std::memory_order_seq_cst); }

writer_metrics line_writer::metrics() const {
  writer_shared& s = *shared_;
  std::lock_guard lk(s.mu);
  return {s.enqueued, s.dropped,  s.dequeued, s.written, s.sink_errors, s.queue.size(),
          s.maxsize,  s.in_flight, s.closed,  s.worker_done, s.paused};
}

std::vector<std::string> line_writer::messages() const {
  if (!store_) return {};
  return store_->snapshot();
}

}  // namespace qf
