// The line writer: a bounded FIFO of finished lines drained by one worker thread into a `sink`.
//
// Producers on any thread hand over newline-terminated lines and return at once (or wait for room,
// when they ask to). The worker takes every queued line at once, writes them in order to the sink
// with no lock held, and flushes the sink when the queue runs dry, when a waiting `flush` call's
// target is reached, and at exit, never after every line. Failures of the sink are only counted.
//
// The hand-off costs neither side a lock or an allocation per line: a producer claims its slot in
// the queue with one compare-exchange (queue/segment_queue.h), which also decides closed and full,
// and takes the mutex only to wake a sleeping worker or to wait for room; the worker locks once
// per batch and publishes its per-line progress through atomics, which every snapshot (metrics,
// the progress a flush waits for) adds to the counters, so each counter keeps its per-line
// meaning. No admission counts anything: the lines admitted are those taken plus those the queue
// holds. Written lines' buffers go back to the producers for reuse, a few at a time.
//
// Ownership: the state shared by the handle and the worker (`writer_shared`) is reference counted,
// so a worker leaked after a stall keeps it alive for as long as it runs. The sink belongs to the
// worker thread alone and is destroyed there when it exits.
//
// Threads: every member may be called from any thread concurrently. One mutex guards the state
// and the counters, and a second the pool of spare buffers (taken inside the first, never the
// other way round); the worker handle has its own lock, taken while holding the state mutex only
// by the stall abandonment, so the two are never waited on in the other order. `mark_abandoned` and
// the destructor of an abandoned writer touch neither lock, for a forked child where the thread
// that held one no longer exists.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/fork.h"
#include "core/queue/worker_handle.h"
#include "core/wait.h"
#include "core/writer/sink.h"

namespace qf {

enum class enqueue_outcome : std::uint8_t {
  accepted = 0,     // the line is in the queue
  full = 1,         // the queue was at capacity; the line was discarded
  closed = 2,       // the writer was closed or abandoned; the line was discarded
  interrupted = 3,  // a blocking wait for room was ended by the caller's poll; the line was not queued
};

// What a producer's admission does when the queue is full.
enum class when_full : std::uint8_t {
  drop,    // refuse the line and count a drop (try_enqueue)
  refuse,  // hand the line back and count nothing (offer)
  wait,    // wait for room (a blocking producer; never full, never a drop)
};

// What an accepted line's buffer is replaced with.
enum class buffer_back : std::uint8_t {
  empty,  // nothing: the line is left empty
  // The emptied buffer of an earlier line (or empty), for a producer that renders into one buffer
  // again and again: neither side allocates or frees a line in the steady state.
  spare,
};

// "accepted", "full" or "closed".
const char* outcome_text(enqueue_outcome o) noexcept;

struct writer_metrics {
  std::uint64_t enqueued;
  std::uint64_t dropped;  // refused as full by try_enqueue only
  std::uint64_t dequeued;
  std::uint64_t written;
  std::uint64_t sink_errors;
  std::uint64_t depth;
  std::uint64_t maxsize;
  std::uint64_t in_flight;
  bool closed;
  bool worker_done;
  bool paused;
};

struct writer_shared;

class line_writer {
 public:
  struct no_wait_scope {};

  // Destroying an unclosed writer closes it, with this bound on the time without progress: a sink
  // that keeps completing lines is drained however long it takes, but one stuck in a single write
  // (stdout into a pipe whose reader stopped) is abandoned after it, so the process can still end.
  static constexpr std::chrono::seconds drop_stall{5};

  // Starts the worker thread. `maxsize` 0 means unbounded; `store` may be null when no memory
  // sink feeds one. Fails with errc::internal "failed to spawn thread".
  static result<std::unique_ptr<line_writer>> start(std::uint64_t maxsize, bool paused, std::unique_ptr<sink> out,
                                                    std::shared_ptr<message_store> store);

  // Closes and joins as described above; after mark_abandoned it touches no lock or thread.
  ~line_writer();
  line_writer(const line_writer&) = delete;
  line_writer& operator=(const line_writer&) = delete;

  // Never waits. A full refusal counts a drop.
  enqueue_outcome try_enqueue(std::string line);
  // Never waits and counts nothing; a refused line (full or closed) is handed back.
  std::optional<std::string> offer(std::string line);
  // Waits while the queue is full. Returns accepted or closed.
  enqueue_outcome enqueue_blocking(std::string line);
  // try_enqueue (when_full::drop) or, waiting, offer then enqueue_blocking (when_full::wait).
  enqueue_outcome enqueue(std::string line, when_full full);
  // The same for a line the caller keeps a handle to, with `WaitScope` held around a wait for room
  // (the binding detaches from the interpreter there; a scope that is a `wait_poll` may end the
  // wait: `interrupted`). An accepted `line` is replaced as `back` says.
  template <class WaitScope = no_wait_scope>
  enqueue_outcome hand_over(std::string& line, when_full full, buffer_back back = buffer_back::spare) {
    const enqueue_outcome o = admit(line, full == when_full::wait ? when_full::refuse : full, back);
    if (o != enqueue_outcome::full || full != when_full::wait) return o;
    WaitScope scope;
    return admit_when_room(line, back, poll_of(scope));
  }

  // Waits until every line enqueued before the call is written and the sink flushed. Returns 0,
  // or the number of unfinished lines when the stall bound ran out and the writer was abandoned.
  // With `poll`, waits in its slices; once it fired, returns 0 with the lines still queued.
  std::uint64_t flush(stall_bound stall, wait_poll* poll = nullptr);
  // Flushes every writer in `writers` in turn under one stall bound measured from one start, so
  // that writers stuck for good cost the caller the bound once, however many there are (their
  // workers drain side by side meanwhile); fork-abandoned ones are skipped. Returns the lines the
  // writers abandoned for a stall left unfinished.
  static std::uint64_t flush_all(std::span<const std::shared_ptr<line_writer>> writers, stall_bound stall);
  // Refuses new lines, drains the queue (even when paused), flushes and joins the worker.
  // Same result and poll as flush (an interrupted close leaves the worker draining); idempotent.
  std::uint64_t close(stall_bound stall, wait_poll* poll = nullptr);

  void resume();
  // For a forked child: afterwards close and destruction touch no lock and no thread. In a forked
  // child it also closes the sink's inherited descriptors (the worker that used them is gone).
  void mark_abandoned() noexcept;
  bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }

  writer_metrics metrics() const;
  std::vector<std::string> messages() const;
  std::uint64_t maxsize() const noexcept { return maxsize_; }

 private:
  line_writer(std::shared_ptr<writer_shared> shared, std::shared_ptr<message_store> store);

  // Admission without waiting (`full` is drop or refuse) and without a lock.
  enqueue_outcome admit(std::string& line, when_full full, buffer_back back);
  // Waits while the queue is full, then admits: accepted or closed (interrupted: `poll` fired).
  enqueue_outcome admit_when_room(std::string& line, buffer_back back, wait_poll* poll);

  // How a wait for progress ended: the condition was met, the poll fired, or the stall bound ran
  // out and the writer was abandoned with `unfinished` lines.
  struct waited {
    bool abandoned = false;
    std::uint64_t unfinished = 0;
  };
  // The stall bound runs from `start` or the last completed line, whichever is later.
  template <class Pending>
  waited wait_progress(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point start, stall_bound stall,
                       wait_poll* poll, Pending pending);
  std::uint64_t flush_from(std::chrono::steady_clock::time_point start, stall_bound stall, wait_poll* poll);
  std::uint64_t abandon_stalled(std::unique_lock<std::mutex>& lk);

  // Leaked by a fork-abandoned writer: releasing the last reference would destroy condition
  // variables whose waiters vanished with the fork.
  std::shared_ptr<writer_shared> shared_;
  std::shared_ptr<message_store> store_;
  std::uint64_t maxsize_;
  worker_handle worker_;
  std::atomic<bool> abandoned_{false};
  std::shared_ptr<descriptor_board> descriptors_ = std::make_shared<descriptor_board>();
  const birth_process birth_;
};

}  // namespace qf
