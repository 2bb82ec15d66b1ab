// Queue generations: the ordered, bounded hand-off from logging threads to one worker thread that
// calls the callable sinks.
//
// A `generation` is one FIFO of records with exactly one worker thread. A dispatcher spawns a new
// generation whenever dispatch starts or its sinks change, retires the previous one, and later
// waits for it. A new generation accepts records at once but delivers only once every earlier
// generation of the same `generation_order` has finished or been abandoned, so lines keep their
// order across reconfiguration.
//
// Producers submit in two steps: `admit` (under the dispatcher's registry lock, so a concurrent
// retirement either sees the producer or refuses it) and `place` (outside every lock; may wait for
// room in block mode). `submit` does both at once, and leaves only a blocking producer facing a
// full queue admitted for `place`.
//
// A producer that finds room takes no lock: it claims its slot in the queue (queue/segment_queue.h)
// with one compare-exchange, which also refuses it once the generation is retired. The worker
// takes the generation lock twice per batch, and takes its batches under it, so the records
// accepted are those taken plus those queued, read together, and no admission counts anything.
// Delivered records come back to producers as spares (`recycle`), a few at a time through each
// producer thread's stash, so neither side allocates or frees per record; completions are counted
// per batch. While a waiter measures progress (a flush with a stall bound), completions are counted
// per record as they happen, so the stall rule sees every one. Waiters call `wait_delivered`, which
// waits for admitted producers, then for accepted records, and joins the worker once the generation
// is retired. A wait may carry a stall bound: the longest stretch without progress it tolerates.
// When it runs out the generation is abandoned: it refuses everything, leaves the order so later
// generations can deliver, and its worker, possibly stuck in a sink forever, is leaked, never
// killed.
//
// The record type and what the worker does with records come from `Hooks` (the Python layer
// supplies callable delivery; the tests supply recorders): see `generation_hooks` below.
//
// Ownership: a generation is shared by its handles and its worker, which holds it until the thread
// ends; it holds its `generation_order` shared. The worker handle is joined by `wait_delivered` of
// a retired generation, or by the destructor; the destructor running on the worker itself (its
// last reference dropped there) detaches instead, and in a forked child the handle is leaked.
//
// Condition variables are notified after the lock is released, as in the line writer: every caller
// holds a handle (the worker its own reference), so no waiter it wakes can destroy the generation
// under it, and a waiter woken inside the lock would only block on it again.
//
// Threads: every member may be called from any thread. Locks: the generation lock (the worker's
// taking from the queue, counters, flags), the join lock (worker handle) and the order lock are
// never held together, and none is held while a hook delivers or while a thread is joined. Callers
// that hold a lock of their own (the registry lock) take it before the generation lock. Every wait
// here is meant to be entered without any host lock (the Python layer detaches first); `place`
// takes a `detach` callable for its one wait that is not known in advance. Every wait takes a
// `wait_poll` (wait.h), directly or as the scope `detach` returns, that may end it early; what it
// waited for stays as it was.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/dispatch/callback.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/fork.h"
#include "core/os.h"
#include "core/queue/consumer_wake.h"
#include "core/queue/segment_queue.h"
#include "core/queue/spare_pool.h"
#include "core/queue/spare_stash.h"
#include "core/queue/spin.h"
#include "core/queue/worker_handle.h"
#include "core/wait.h"

namespace qf::dispatch {

using qf::stall_bound;

// The OS thread name of every dispatch worker (Linux keeps its first 15 bytes).
inline constexpr std::string_view worker_thread_name = "quillframe-callable-sinks";

// What a generation's hooks supply.
template <class H>
concept generation_hooks =
    std::movable<typename H::record> && requires(H& h, typename H::record& r, const std::atomic<bool>& abandon) {
      // Before a run of batches; false = cannot (the host is shutting down): the generation abandons
      // itself so no waiter hangs.
      { h.attach() } -> std::same_as<bool>;
      // Between two batches: let the host in, then attach again; false = cannot (as for attach):
      // stop after the batch in hand.
      { h.renew() } -> std::same_as<bool>;
      h.detach();             // after a run of batches (also after a failed renew)
      h.deliver(r, abandon);  // worker only, attached
      h.release(r);           // a taken record dropped after abandonment
      h.abandoned();          // any thread, once: the generation was abandoned
    };
// Optional: after a delivery (worker only, attached), readies the record for reuse as a producer's
// spare and returns its bytes (0: not worth keeping, it is destroyed as before). Only small records
// are worth keeping (a few KiB): the generation keeps up to a batch of them without weighing them.
template <class H>
concept recycling_hooks = requires(H& h, typename H::record& r) {
  { h.recycle(r) } -> std::convertible_to<std::size_t>;
};

enum class submit_outcome : std::uint8_t {
  queued,       // the record is in the queue
  refused,      // the generation no longer admits producers
  dropped,      // the queue was full under the drop policy
  abandoned,    // the generation was abandoned while the producer was admitted
  interrupted,  // a wait for room was ended by the caller's poll; nothing was queued
  admitted,     // (submit only) block mode met a full queue: admitted, `place` waits for room
};

// The delivery order of one dispatcher's generations: ids in creation order and the set of those
// still live. A generation delivers only when it is the oldest live one.
class generation_order {
 public:
  // A new id, live from now on.
  std::uint64_t enter();
  // Removes `id` from the live set, waking the waiters; a second call finds nothing and wakes none.
  void leave(std::uint64_t id) noexcept;
  // Waits until `id` is the oldest live generation (or no longer live).
  void wait_turn(std::uint64_t id);

 private:
  std::mutex mu_;
  std::condition_variable left_;
  std::uint64_t next_id_ = 0;
  std::set<std::uint64_t> live_;
};

template <generation_hooks Hooks>
class generation {
  struct passkey {};

 public:
  using record = typename Hooks::record;
  using clock = std::chrono::steady_clock;
  static constexpr std::size_t batch_limit = 64;

  // Creates a generation with `capacity` (0 = unbounded) and starts its worker. The hooks are
  // constructed in place from `hook_args`. Fails with errc::internal
  // "spawn callable sink dispatch worker: <OS error>"; the id then leaves the order at once.
  template <class... A>
  static result<std::shared_ptr<generation>> spawn(std::shared_ptr<generation_order> order, std::uint64_t capacity,
                                                   A&&... hook_args);

  template <class... A>
  generation(passkey, std::shared_ptr<generation_order> order, std::uint64_t capacity, A&&... hook_args)
      : hooks_(std::forward<A>(hook_args)...),
        order_(std::move(order)),
        capacity_(capacity),
        id_(order_->enter()),
        queue_(capacity) {}
  generation(const generation&) = delete;
  generation& operator=(const generation&) = delete;

  // First step of a submit: false when the generation no longer accepts.
  bool admit();
  // Second step, after a successful admit. Moves from `r` only when the result is `queued`.
  // In block mode a full queue is waited out inside the scope returned by `detach()`, which may be
  // a `wait_poll` that ends the wait (`interrupted`). A queued `r` is given a spare (a delivered
  // record the hooks recycled) when one is kept.
  template <class Detach>
  submit_outcome place(record& r, bool block, Detach&& detach);
  // Both steps under one taking of the generation lock, never waiting: refused, or as `place`
  // except that a blocking producer meeting a full queue is left admitted (`admitted`) and calls
  // `place` next.
  submit_outcome submit(record& r, bool block);

  // Stops admitting producers; never waits. Idempotent.
  void retire();
  // Waits for every admitted producer, then every accepted record, then (retired only) joins the
  // worker. Returns 0, or the records given up when the stall bound ran out. Returns 0 at once on
  // a thread inside a sink callback, and for an abandoned generation; returns 0, joining nothing,
  // once `poll` fired.
  std::uint64_t wait_delivered(stall_bound stall, wait_poll* poll = nullptr);
  // Waits up to `timeout` (or until `poll` fired) for the generation to stop accepting; true when
  // it has.
  bool wait_retired(std::chrono::nanoseconds timeout, wait_poll* poll = nullptr);
  // The records still queued in an abandoned generation (empty otherwise); the caller discards them.
  std::vector<record> take_abandoned_queue();

  bool accepting() const;
  bool abandoned() const;
  std::uint64_t qsize() const;
  std::uint64_t unfinished_tasks() const;
  std::uint64_t blocked_producers() const;
  // The worker handle is present and its thread has not ended.
  bool is_alive() const;
  std::uint64_t id() const noexcept { return id_; }
  Hooks& hooks() noexcept { return hooks_; }

 private:
  void run_worker();
  // Delivers batches while records are queued and the generation is not abandoned; false when the
  // host refused to renew between two batches.
  bool deliver_batches(std::vector<record>& batch);
  // Counts the records delivered since the last call as completed (generation lock held); true
  // when waiters are to be woken.
  bool complete_delivered();
  // Moves up to `most` records from the head of the queue to `out`, stopping at one still on its
  // way in, and counts them as taken (generation lock held); returns how many.
  std::size_t take_published(std::vector<record>& out, std::size_t most);
  // Gives a queued `r` a spare, from the thread's stash or, a few at a time, from the pool.
  void hand_spare(record& r);
  // Readies the first `delivered` records of `batch` for reuse and moves those worth keeping to
  // its front, their bytes into `bytes`; returns their count.
  std::size_t keep_spares(std::vector<record>& batch, std::size_t delivered, std::span<std::size_t> bytes);
  // The end of a placement: its outcome from the claim's, the producer finished, the lock let go.
  submit_outcome settle(record& r, claim_outcome c, std::unique_lock<std::mutex>& lk);
  // Records queued and not yet taken by the worker, published or about to be (generation lock held).
  std::uint64_t queued() const noexcept { return queue_.claimed_since(taken_head_); }
  // Every record ever accepted, and those not yet completed (generation lock held).
  std::uint64_t records_accepted() const noexcept { return taken_ + queued(); }
  std::uint64_t unfinished() const noexcept { return records_accepted() - records_completed_; }
  void finish_producer(std::unique_lock<std::mutex>& lk, bool record_queued = false);
  template <class Done, class Measure>
  wait_end wait_phase(std::unique_lock<std::mutex>& lk, stall_bound stall, wait_poll* poll, Done done, Measure measure);
  // Gives the generation up (idempotent) and unlocks; returns the records that will not be
  // delivered, or 0 when it already was abandoned.
  std::uint64_t abandon(std::unique_lock<std::mutex>& lk);
  // Delivered records kept for producers: at most a batch of them, each one the hooks found worth
  // keeping (small: see recycling_hooks), so the pool counts them only.
  static constexpr std::size_t spare_limit = batch_limit;
  using spare_records = spare_pool<record, false>;
  static constexpr spare_records::bounds spare_bounds{.count = spare_limit};

  Hooks hooks_;
  const std::shared_ptr<generation_order> order_;
  const std::uint64_t capacity_;
  const std::uint64_t id_;
  const birth_process birth_;

  // Claimed without the lock; closed once the generation stops accepting.
  segment_queue<record> queue_;
  // Names this generation's records in a producer thread's stash.
  const std::uint64_t stash_owner_ = new_stash_owner();
  // Read by every producer after its claim, written rarely: whether the worker sleeps on an empty
  // queue.
  alignas(64) consumer_wake wake_;

  alignas(64) mutable std::mutex mu_;  // the generation lock
  std::condition_variable work_ready_;
  std::condition_variable progress_made_;
  spare_records spares_{spare_bounds};
  std::uint64_t taken_ = 0;       // records the worker took from the queue
  std::uint64_t taken_head_ = 0;  // the queue's head when it last took some
  // Producers admitted to wait for room (or to place later): the rest never hold the lock.
  std::uint64_t producers_active_ = 0;
  std::uint64_t blocked_producers_ = 0;
  std::uint64_t producers_admitted_ = 0;
  std::uint64_t producers_finished_ = 0;
  std::uint64_t records_completed_ = 0;
  std::uint64_t flush_waiters_ = 0;
  std::uint64_t stall_waiters_ = 0;  // flush waiters with a stall bound, which measure progress
  // Mirrors stall_waiters_ != 0 for the worker's look after each delivery, made without the lock.
  std::atomic<bool> measured_{false};
  // Records the worker delivered and has not counted as completed yet; written by the worker
  // without the lock, reset under it. unfinished() and records_completed_ read with it are exact.
  std::atomic<std::uint64_t> delivered_{0};
  bool accepting_ = true;
  bool abandoned_ = false;
  // Mirrors abandoned_ for the worker's check before every sink call, made without the lock.
  std::atomic<bool> abandon_flag_{false};

  std::atomic<bool> worker_ended_{false};
  // Last, so that it is destroyed first: the worker ends before the rest of the generation does.
  worker_handle worker_;
};

// ---- implementation ----------------------------------------------------------------------------

template <generation_hooks Hooks>
template <class... A>
result<std::shared_ptr<generation<Hooks>>> generation<Hooks>::spawn(std::shared_ptr<generation_order> order,
                                                                    std::uint64_t capacity, A&&... hook_args) {
  auto gen = std::make_shared<generation>(passkey{}, std::move(order), capacity, std::forward<A>(hook_args)...);
  try {
    gen->worker_.start([gen] { gen->run_worker(); });
  } catch (const std::system_error& e) {
    gen->order_->leave(gen->id_);
    return fail(errc::internal, "spawn callable sink dispatch worker: " + e.code().message());
  }
  return gen;
}

template <generation_hooks Hooks>
bool generation<Hooks>::admit() {
  std::lock_guard lk(mu_);
  if (!accepting_) return false;
  ++producers_active_;
  ++producers_admitted_;
  return true;
}

template <generation_hooks Hooks>
template <class Detach>
submit_outcome generation<Hooks>::place(record& r, bool block, Detach&& detach) {
  std::unique_lock lk(mu_);
  if (abandoned_) {
    finish_producer(lk);
    return submit_outcome::abandoned;
  }
  // A producer admitted before a retirement still places its record: it is not asked again.
  const auto claim = [&](bool blocked) {
    try {
      return queue_.push(r, claimant::admitted);
    } catch (...) {
      if (blocked) --blocked_producers_;
      finish_producer(lk);
      throw;
    }
  };
  const claim_outcome c = claim(false);
  if (c != claim_outcome::full || !block) return settle(r, c, lk);
  lk.unlock();
  auto detached = detach();
  wait_poll* poll = poll_of(detached);
  lk.lock();
  ++blocked_producers_;
  for (;;) {
    if (abandoned_) {
      --blocked_producers_;
      return settle(r, claim_outcome::full, lk);
    }
    if (const claim_outcome now = claim(true); now != claim_outcome::full) {
      --blocked_producers_;
      return settle(r, now, lk);  // unlocks before the scope reattaches
    }
    if (!wait_slice(progress_made_, lk, std::nullopt, poll)) {
      --blocked_producers_;
      finish_producer(lk);
      return submit_outcome::interrupted;
    }
  }
}

template <generation_hooks Hooks>
submit_outcome generation<Hooks>::settle(record& r, claim_outcome c, std::unique_lock<std::mutex>& lk) {
  submit_outcome out = submit_outcome::dropped;
  if (c == claim_outcome::accepted) {
    out = submit_outcome::queued;
    if constexpr (recycling_hooks<Hooks>) {
      spares_.take(r);
    }
  } else if (abandoned_) {
    out = submit_outcome::abandoned;
  }
  finish_producer(lk, out == submit_outcome::queued);
  return out;
}

template <generation_hooks Hooks>
submit_outcome generation<Hooks>::submit(record& r, bool block) {
  const claim_outcome c = queue_.push(r);  // may throw, with nothing claimed
  if (c == claim_outcome::accepted) {
    wake_.after_publish(mu_, work_ready_);
    hand_spare(r);
    return submit_outcome::queued;
  }
  if (c == claim_outcome::closed) return submit_outcome::refused;  // retired or abandoned
  if (!block) return submit_outcome::dropped;
  std::lock_guard lk(mu_);
  if (!accepting_) return submit_outcome::refused;
  ++producers_admitted_;
  ++producers_active_;
  return submit_outcome::admitted;
}

template <generation_hooks Hooks>
void generation<Hooks>::hand_spare(record& r) {
  if constexpr (recycling_hooks<Hooks>) {
    using stash = spare_stash<record>;
    if (!stash::take(stash_owner_, r)) stash::refill_and_take(stash_owner_, r, spares_, mu_);
  }
}

template <generation_hooks Hooks>
std::size_t generation<Hooks>::take_published(std::vector<record>& out, std::size_t most) {
  std::size_t n = 0;
  for (; n < most; ++n) {
    record* r = queue_.front();
    if (r == nullptr) break;  // none left, or its producer is still between its claim and its store
    out.push_back(std::move(*r));
    queue_.pop();
  }
  taken_ += n;
  taken_head_ = queue_.head_position();
  return n;
}

template <generation_hooks Hooks>
bool generation<Hooks>::complete_delivered() {
  const std::uint64_t n = delivered_.exchange(0);
  if (n == 0) return false;
  records_completed_ += n;
  return unfinished() == 0 || flush_waiters_ != 0;
}

template <generation_hooks Hooks>
void generation<Hooks>::finish_producer(std::unique_lock<std::mutex>& lk, bool record_queued) {
  ++producers_finished_;
  --producers_active_;
  const bool last = producers_active_ == 0;
  const bool wake_waiters = last || flush_waiters_ != 0;
  lk.unlock();
  if (wake_waiters) progress_made_.notify_all();
  if (last) {
    work_ready_.notify_all();
  } else if (record_queued) {
    work_ready_.notify_one();
  }
}

template <generation_hooks Hooks>
void generation<Hooks>::retire() {
  {
    std::lock_guard lk(mu_);
    accepting_ = false;
    queue_.close();
  }
  progress_made_.notify_all();
  work_ready_.notify_all();
}

template <generation_hooks Hooks>
void generation<Hooks>::run_worker() {
  callback_depth() = 1;  // nothing this thread runs may feed or wait for its own generation
  os::name_this_thread(worker_thread_name);
  std::vector<record> batch;
  batch.reserve(batch_limit);
  {
    // Kept spares then never allocate under the lock.
    std::lock_guard lk(mu_);
    spares_.reserve(spare_limit);
  }
  bool waited_turn = false;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      wake_.sleep(lk, work_ready_,
                  [&] { return queued() != 0 || (!accepting_ && producers_active_ == 0) || abandoned_; });
      if (queued() == 0 || abandoned_) break;
    }
    if (!waited_turn) {
      order_->wait_turn(id_);
      waited_turn = true;
    }
    {
      std::lock_guard lk(mu_);
      if (abandoned_) break;
    }
    if (!hooks_.attach()) {
      // The host refuses new work (it is shutting down): give the generation up like a stalled
      // one, so waiters return and later generations are not held behind this one.
      std::unique_lock lk(mu_);
      abandon(lk);
      break;
    }
    const bool renewed = deliver_batches(batch);
    hooks_.detach();
    if (!renewed) {
      std::unique_lock lk(mu_);
      abandon(lk);
      break;
    }
  }
  order_->leave(id_);
  worker_ended_.store(true, std::memory_order_release);
}

template <generation_hooks Hooks>
bool generation<Hooks>::deliver_batches(std::vector<record>& batch) {
  for (bool first = true;; first = false) {
    // A host that is shutting down waits for the batch in hand, never for the whole backlog.
    if (!first && !hooks_.renew()) return false;
    bool room_made;
    for (backoff wait;; wait.snooze()) {
      std::lock_guard lk(mu_);
      if (queued() == 0 || abandoned_) return true;
      take_published(batch, batch_limit);  // within the capacity reserved at the start
      room_made = producers_active_ != 0;
      if (!batch.empty()) break;
      // The first record's producer is between its claim and its store: a few instructions, unless
      // it was preempted.
    }
    if (room_made) progress_made_.notify_all();  // blocked producers have room now
    std::size_t done = 0;
    while (done < batch.size()) {
      hooks_.deliver(batch[done++], abandon_flag_);
      // Sequentially consistent with the waiter's store of measured_ and its read of delivered_:
      // either this record is in the progress it measures first, or it is counted below at once.
      delivered_.fetch_add(1);
      if (measured_.load()) {
        std::unique_lock lk(mu_);
        const bool wake_waiters = complete_delivered();
        lk.unlock();
        if (wake_waiters) progress_made_.notify_all();
      }
      if (abandon_flag_.load(std::memory_order_acquire)) break;
    }
    for (std::size_t j = done; j < batch.size(); ++j) hooks_.release(batch[j]);
    std::array<std::size_t, spare_limit> bytes;
    const std::size_t kept = keep_spares(batch, done, bytes);
    bool wake_waiters;
    {
      std::lock_guard lk(mu_);
      wake_waiters = complete_delivered();
      for (std::size_t i = 0; i < kept; ++i) spares_.keep(batch[i], bytes[i]);
    }
    if (wake_waiters) progress_made_.notify_all();
    batch.clear();  // records die here, while attached
  }
}

template <generation_hooks Hooks>
std::size_t generation<Hooks>::keep_spares(std::vector<record>& batch, std::size_t delivered,
                                           std::span<std::size_t> bytes) {
  if constexpr (recycling_hooks<Hooks>) {
    // The records worth keeping first.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < delivered && kept < bytes.size(); ++i) {
      const std::size_t n = hooks_.recycle(batch[i]);
      if (n == 0) continue;
      if (i != kept) std::swap(batch[i], batch[kept]);
      bytes[kept++] = n;
    }
    return kept;
  } else {
    return 0;
  }
}

template <generation_hooks Hooks>
template <class Done, class Measure>
wait_end generation<Hooks>::wait_phase(std::unique_lock<std::mutex>& lk, stall_bound stall, wait_poll* poll, Done done,
                                       Measure measure) {
  return wait_with_stall(
      progress_made_, lk, clock::now(), stall, poll, [&] { return !abandoned_ && !done(); }, measure,
      [] { return clock::now(); });
}

template <generation_hooks Hooks>
std::uint64_t generation<Hooks>::wait_delivered(stall_bound stall, wait_poll* poll) {
  if (in_callback()) return 0;  // a sink must not wait for its own worker
  std::unique_lock lk(mu_);
  if (abandoned_) return 0;
  ++flush_waiters_;
  // From here on the worker counts each completion as it happens, for the stall bound to see.
  if (stall && stall_waiters_++ == 0) measured_.store(true);
  const auto completed = [&] { return records_completed_ + delivered_.load(); };
  const std::uint64_t producers = producers_admitted_;
  wait_end end = wait_phase(
      lk, stall, poll, [&] { return producers_finished_ >= producers; },
      [&] { return completed() + producers_finished_; });
  if (end == wait_end::done) {
    const std::uint64_t records = records_accepted();
    end = wait_phase(lk, stall, poll, [&] { return completed() >= records; }, completed);
  }
  --flush_waiters_;
  if (stall && --stall_waiters_ == 0) measured_.store(false);
  if (end == wait_end::stalled) return abandon(lk);
  if (end == wait_end::interrupted) return 0;  // everything stays queued; the caller raises
  if (abandoned_ || accepting_) return 0;      // a live generation is waited for, never joined
  lk.unlock();
  worker_.join();
  return 0;
}

template <generation_hooks Hooks>
std::uint64_t generation<Hooks>::abandon(std::unique_lock<std::mutex>& lk) {
  if (abandoned_) {
    lk.unlock();
    return 0;
  }
  accepting_ = false;
  abandoned_ = true;
  queue_.close();
  abandon_flag_.store(true, std::memory_order_release);
  const std::uint64_t count = unfinished() - delivered_.load() + producers_active_;
  lk.unlock();
  progress_made_.notify_all();
  work_ready_.notify_all();
  hooks_.abandoned();
  order_->leave(id_);
  return count;
}

template <generation_hooks Hooks>
bool generation<Hooks>::wait_retired(std::chrono::nanoseconds timeout, wait_poll* poll) {
  std::unique_lock lk(mu_);
  const auto deadline = deadline_after(clock::now(), timeout);
  while (accepting_) {
    if (deadline && clock::now() >= *deadline) break;
    if (!wait_slice(progress_made_, lk, deadline, poll)) break;
  }
  return !accepting_;
}

template <generation_hooks Hooks>
std::vector<typename Hooks::record> generation<Hooks>::take_abandoned_queue() {
  std::vector<record> out;
  std::lock_guard lk(mu_);
  if (!abandoned_) return out;
  out.reserve(queued());
  // Claims made before the abandonment closed the queue are stored without the lock: waited for.
  for (backoff wait; queue_.pending();)
    if (take_published(out, SIZE_MAX) == 0) wait.snooze();
  return out;
}

template <generation_hooks Hooks>
bool generation<Hooks>::accepting() const {
  std::lock_guard lk(mu_);
  return accepting_;
}

template <generation_hooks Hooks>
bool generation<Hooks>::abandoned() const {
  std::lock_guard lk(mu_);
  return abandoned_;
}

template <generation_hooks Hooks>
std::uint64_t generation<Hooks>::qsize() const {
  std::lock_guard lk(mu_);
  return queued();
}

template <generation_hooks Hooks>
std::uint64_t generation<Hooks>::unfinished_tasks() const {
  std::lock_guard lk(mu_);
  return unfinished() - delivered_.load();
}

template <generation_hooks Hooks>
std::uint64_t generation<Hooks>::blocked_producers() const {
  std::lock_guard lk(mu_);
  return blocked_producers_;
}

template <generation_hooks Hooks>
bool generation<Hooks>::is_alive() const {
  return worker_.held() && !worker_ended_.load(std::memory_order_acquire);
}

}  // namespace qf::dispatch
