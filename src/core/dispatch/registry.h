// The sink registry: which callable sinks exist, which queue generation is active, when
// generations start, retire and are drained, when a removed sink's finalizer may run, and what a
// forked child continues with.
//
// Sinks come in two kinds. Configured sinks are replaced as a whole (`configure`, `sync`,
// `disable`) and carry tokens -1, -2, … by position; runtime sinks are added one at a time (`add`,
// tokens 1, 2, …) and taken out by `remove`. A record captures, when it is enqueued, the sinks that
// take its level, and reserves the runtime ones among them; a removed sink's finalizer runs only
// once no record that captured the sink is undelivered: at once in `remove`, or deferred to the
// thread that releases the last reservation.
//
// Dispatch starts, changes and stops in generations (generation.h): a change retires the active
// generation and spawns a new one; drains wait for old ones outside every lock, bounded by an
// optional stall bound after which a generation is abandoned. An abandoned active generation halts
// dispatch until the next `configure`.
//
// The reservations and deferred finalizers are kept by a `ledger` (ledger.h), what a forked child
// continues with by a `fork_snapshot` (fork_snapshot.h); the registry lock guards both. The
// callable type and the host come from `Hooks`: see `registry_hooks` below.
//
// Ownership: shared, made by `create` or `fork_child`; generation workers hold it weakly, so a
// running worker never keeps a dropped registry alive. Copies of callables, channels and
// generations that may be the last ones are dropped only after the registry lock is released:
// dropping one may run host code, or join a worker.
//
// Threads: every member may be called from any thread at once. The registry lock guards the
// registrations; it is taken before a generation's lock, never after, and never held while
// waiting, joining, or calling a finalizer. The counters and `idle` are atomics read without it.
// Every wait (a drain, a blocked enqueue) happens inside `detach()`, and a thread inside a sink
// callback never waits at all. A drain whose scope's poll fired waits for nothing more and returns
// what it had given up so far; the caller learns of the interruption from its host.
//
// Failures: a generation that cannot be spawned is reported by the operation that tried, after
// the registrations it made stand; a broken invariant is an errc::internal error.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dispatch/callback.h"
#include "core/dispatch/fork_snapshot.h"
#include "core/dispatch/generation.h"
#include "core/dispatch/ledger.h"
#include "core/dispatch/sink.h"
#include "core/error.h"

namespace qf::dispatch {

template <class Callable>
struct delivery_record {
  std::string line;
  captured_sinks<Callable> sinks;
  std::int64_t level;
};

enum class halt_state : std::uint8_t {
  running,         // dispatch may start
  halted,          // stopped until `configure` or `sync` with callbacks
  abandon_halted,  // a stalled active generation was abandoned: only `configure` resumes
};

enum class dispatch_outcome : std::uint8_t {
  untaken,      // no active generation, or no sink takes the level: nothing more to do
  queued,       // the record is in the active generation's queue
  refused,      // the active generation was retired through its channel
  dropped,      // the queue was full under the drop policy; counted
  abandoned,    // the generation was abandoned while the producer was admitted
  interrupted,  // the wait for room was ended by the host (block mode); nothing was queued
};

struct enqueue_result {
  dispatch_outcome outcome;
  std::uint64_t drops = 0;  // with `dropped`: the drop count this drop made
};

// Drops and sink errors are reported at the first one and every 1000th, so a flood of failures
// cannot flood the host's warnings.
inline bool warns_at(std::uint64_t n) noexcept { return n == 1 || n % 1000 == 0; }

struct registry_metrics {
  std::uint64_t depth;  // records queued and not yet taken in the active generation
  std::uint64_t dropped;
  std::uint64_t errors;
  std::uint64_t maxsize;
};

template <class Hooks>
class registry;

// True for a `generation` (generation.h), whatever its hooks.
template <class T>
inline constexpr bool is_generation = false;
template <class G>
inline constexpr bool is_generation<generation<G>> = true;

// What a registry's hooks supply.
template <class H>
concept registry_hooks =
    // Copyable, copies share one callable (the Python layer: a reference); value-initialized = none.
    std::semiregular<typename H::callable> &&
    // A handle on the active generation, copied out by `active_channel`; value-initialized = none.
    std::semiregular<typename H::channel> &&
    std::default_initializable<typename H::mutex> &&  // the registry lock; its operations below
    // The host's generations, carrying this registry's records.
    is_generation<typename H::generation> &&
    std::same_as<typename H::generation::record, delivery_record<typename H::callable>> &&
    requires(H& h, typename H::mutex& mu, const typename H::callable& f, typename H::channel& spare,
             std::shared_ptr<generation_order> order, std::uint64_t capacity, std::weak_ptr<registry<H>> owner) {
      mu.lock();  // the registry lock; `try_lock` never waits (a garbage collector's visit)
      { mu.try_lock() } -> std::convertible_to<bool>;
      mu.unlock();
      // Starts a generation whose worker holds the registry weakly, and binds `spare` to it.
      { h.spawn(order, capacity, owner, spare) } -> std::same_as<result<std::shared_ptr<typename H::generation>>>;
      { h.same(f, f) } -> std::same_as<bool>;  // one callable, not merely equal ones
      { h.finalize(f) } noexcept;              // calls a finalizer that became due
      // A scope that lets the host go while waiting; when it is a `wait_poll`, its host may end the
      // wait (wait.h).
      h.detach();
    };

template <class Hooks>
class registry : public std::enable_shared_from_this<registry<Hooks>> {
  // Checked here rather than on the template parameter: hosts name `registry<Hooks>` before their
  // Hooks is complete (its `spawn` takes the registry), and the concept names the registry too.
  static_assert(registry_hooks<Hooks>);

  struct passkey {};

 public:
  using callable = typename Hooks::callable;
  using channel = typename Hooks::channel;
  using generation = typename Hooks::generation;
  using sink_type = sink<callable>;
  using captured = captured_sinks<callable>;
  using record = delivery_record<callable>;
  using generation_list = std::vector<std::shared_ptr<generation>>;

  // The common levels fit; odd numeric levels are computed on every call.
  static constexpr std::size_t level_cache_limit = 64;

  struct removal {
    bool registered;          // the token named a runtime sink
    std::uint64_t abandoned;  // records given up by the drain
  };
  // What a forked child continues with: the new registry, the spawn failure (if any), and the
  // deferred finalizers of the inherited one, now due (the caller runs them).
  struct forked {
    std::shared_ptr<registry> state;
    std::optional<error> failed;
    std::vector<callable> finalizers;
  };

  // An empty registry: no sinks, maxsize 1024, running, no generation (none is started).
  template <class... A>
  static result<std::shared_ptr<registry>> create(A&&... hook_args);

  template <class... A>
  explicit registry(passkey, A&&... hook_args) : hooks_(std::forward<A>(hook_args)...) {}
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;

  // Registers a runtime sink and returns its token; with `enabled`, spawns a generation (bound to
  // `spare`) when none is active and dispatch is running.
  result<std::int64_t> add(callable callback, std::int64_t min_level, callable level_callback, bool enabled,
                           channel spare);
  // Takes the runtime sink out (retiring the active generation when no sink is left), then drains
  // every generation, so every record that captured it is delivered or abandoned.
  result<removal> remove(std::int64_t token, stall_bound stall);
  // After `remove`: while records still hold `token`, keeps `f` to run when the last one releases
  // it (replacing an earlier one, which is dropped uncalled) and returns true; else false, and the
  // caller runs `f` itself.
  result<bool> defer_finalizer(std::int64_t token, callable f);
  // Replaces the configured sinks, sets maxsize, resumes dispatch, resets the counters, spawns a
  // generation (bound to `spare`) when any sink exists, then drains the earlier generations.
  result<std::uint64_t> configure(std::vector<callable> callbacks, std::uint64_t maxsize, stall_bound stall,
                                  channel spare);
  // Converges without waiting and without touching the counters. nullopt: halts and drops the
  // configured sinks, unless nothing is configured, active or running. Callbacks: replaces the
  // configuration unless it matches (same maxsize, the very same callables), then resumes a plain
  // halt and spawns when needed.
  std::optional<error> sync(std::optional<std::vector<callable>> callbacks, std::uint64_t maxsize, channel spare);
  // Halts, drops the configured sinks (runtime ones stay), drains.
  result<std::uint64_t> disable(stall_bound stall);
  // Halts, keeping every registration, and drains.
  std::uint64_t stop(stall_bound stall);
  // Drains without retiring: live generations are waited for, not joined.
  std::uint64_t flush(stall_bound stall);

  // Captures the sinks for `level`, admits and reserves them, then places the record (in block
  // mode a full queue is waited out inside `detach()`). Takes the text of `line` and leaves it
  // holding a spare buffer of the generation when the record was queued (its own text otherwise),
  // so that a caller who keeps it allocates no line per record.
  enqueue_result enqueue(std::string& line, std::int64_t level, bool block);
  enqueue_result enqueue(std::string&& line, std::int64_t level, bool block) { return enqueue(line, level, block); }
  // A record is done with its sinks (delivered, dropped, abandoned or discarded): releases its
  // reservations and runs the finalizers that became due, on this thread.
  void release_reservations(const captured& sinks) noexcept;

  // Counts a sink call that failed; returns the new count.
  std::uint64_t count_error() noexcept { return errors_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void reset_counters() noexcept;
  registry_metrics metrics() const;
  // True when no sink can receive a line; no lock, so it may be stale by one concurrent change. A
  // change that replaces sinks with sinks is never seen as idle, so a stale answer only ever means
  // the record came just before an `add` or just after a halt.
  bool idle() const noexcept { return !can_deliver_.load(std::memory_order_acquire); }
  channel active_channel() const;
  halt_state halt() const;
  // Undelivered records holding runtime sink `token`, and finalizers waiting for such records.
  std::uint64_t reservations(std::int64_t token) const;
  std::size_t deferred_finalizers() const;

  // Retires every generation, so their workers deliver what they accepted and end; never waits.
  void retire_all();
  // For a host's garbage collector: calls `visit` on every callable the registry alone holds (the
  // sinks, the finalizers, and the level cache's and snapshot's copies while nothing else shares
  // them) and returns the first non-zero result. Never blocks: when the registry lock is taken
  // it visits nothing, which only keeps a cycle alive until a later collection.
  template <class Visit>
  int visit_callables(Visit&& visit) const;
  // Breaks cycles through the callables: retires every generation and drops every registration and
  // deferred finalizer (uncalled); never waits. The registry stays usable, with no sinks.
  void clear();
  // This process is a fork of the one that made the registry.
  bool in_forked_child() const noexcept { return birth_.forked_since(); }
  // Meant for a forked child, before it starts threads: builds the registry it continues with from
  // `inherited`'s published snapshot alone (same sinks, tokens, maxsize and counters; no
  // reservations, a fresh generation order), and spawns a generation (bound to `spare`) when
  // `enabled` and a sink exists. In a forked child it takes no lock of `inherited`; in the process
  // that made it, the registry lock for the copy. Resets this thread's callback depth. Records
  // queued in the parent are never delivered here, so its deferred finalizers are due.
  template <class... A>
  static forked fork_child(const registry& inherited, bool enabled, channel spare, A&&... hook_args);

  Hooks& hooks() noexcept { return hooks_; }

 private:
  using lock_type = std::unique_lock<typename Hooks::mutex>;

  using snapshot_ptr = typename fork_snapshot<callable>::pointer;

  // What may hold the last copy of a callable, channel or generation, taken out under the lock and
  // dropped after it. Declare before the lock so it is destroyed after the unlock.
  struct leftovers {
    std::vector<std::pair<std::int64_t, captured>> cache;
    std::vector<sink_type> sinks;
    std::optional<sink_type> sink;
    channel retired;
    std::optional<callable> finalizer;
    snapshot_ptr snapshot;
    generation_list generations;
  };

  bool has_sinks() const noexcept { return !configured_.empty() || !runtime_.empty(); }
  void invalidate_cache(leftovers& out) { out.cache.swap(level_cache_); }
  [[nodiscard]] std::optional<error> publish_snapshot(const lock_type& lk, leftovers& out);
  // Retires the active generation (if any), leaving the can-deliver flag to the caller.
  void retire_generation(leftovers& out);
  void retire_active(leftovers& out);
  // A change that replaces sinks with sinks: retires the active generation (if any) and spawns its
  // successor in one locked step, so `idle` never reads true in between (a record checked against
  // it would be lost, reported as taken).
  [[nodiscard]] std::optional<error> replace_active(leftovers& out, channel& spare);
  // Dispatch halts; an abandonment halt stays what it is.
  void halt_unless_abandoned() noexcept {
    if (halt_ != halt_state::abandon_halted) halt_ = halt_state::halted;
  }
  // The halt of `disable` and `sync(None)`: retires, drops the configured sinks, publishes.
  [[nodiscard]] std::optional<error> halt_and_drop_configured(const lock_type& lk, leftovers& out);
  [[nodiscard]] std::optional<error> spawn(channel& spare);
  static std::vector<sink_type> configured_from(std::vector<callable>& callbacks);
  captured capture(std::int64_t level);
  // Waits for every generation of `list`, discards what abandoned ones still queue, halts on an
  // abandoned active generation and prunes the finished ones.
  std::uint64_t drain(const generation_list& list, stall_bound stall);
  // The shape of every draining operation: `change(lk, out)` runs under the registry lock (what it
  // takes out goes into `out`, dropped after the unlock) and returns its error, if any; then the
  // generations that existed before it (it may only retire them, or start one) are drained
  // outside every lock. A failed change drains nothing.
  template <class Change>
  result<std::uint64_t> change_then_drain(stall_bound stall, Change&& change);
  snapshot_ptr inherited_snapshot() const;

  Hooks hooks_;
  const std::shared_ptr<generation_order> order_ = std::make_shared<generation_order>();
  const birth_process birth_;

  mutable typename Hooks::mutex mu_;  // the registry lock; guards everything up to the atomics
  std::vector<sink_type> configured_;
  std::map<std::int64_t, sink_type> runtime_;
  generation_list generations_;  // spawned and not yet pruned, oldest first
  std::vector<std::pair<std::int64_t, captured>> level_cache_;
  ledger<callable> ledger_;
  std::int64_t next_token_ = 1;
  std::uint64_t maxsize_ = 1024;
  std::shared_ptr<generation> active_;
  channel active_channel_{};  // bound to active_
  halt_state halt_ = halt_state::running;
  fork_snapshot<callable> snapshot_;

  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<bool> can_deliver_{false};                           // active_ is set
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);  // fork_child reads the counters lock-free
};

// ---- implementation ----------------------------------------------------------------------------

template <class Hooks>
template <class... A>
result<std::shared_ptr<registry<Hooks>>> registry<Hooks>::create(A&&... hook_args) {
  auto st = std::make_shared<registry>(passkey{}, std::forward<A>(hook_args)...);
  leftovers out;
  lock_type lk(st->mu_);
  if (auto e = st->publish_snapshot(lk, out)) return std::unexpected(std::move(*e));
  return st;
}

template <class Hooks>
std::optional<error> registry<Hooks>::publish_snapshot(const lock_type& lk, leftovers& out) {
  if (!lk.owns_lock()) return error{errc::internal, "registry guard is not held"};
  auto snap = std::make_shared<registry_snapshot<callable>>();
  snap->configured = configured_;
  snap->runtime.reserve(runtime_.size());
  for (const auto& [token, s] : runtime_) snap->runtime.push_back(s);
  for (const auto& [token, f] : ledger_.deferred()) snap->finalizers.push_back(f);
  snap->next_token = next_token_;
  snap->maxsize = maxsize_;
  // The previous one dies after the unlock, so the mirror never points at a snapshot being freed.
  out.snapshot = snapshot_.publish(std::move(snap));
  return std::nullopt;
}

template <class Hooks>
void registry<Hooks>::retire_generation(leftovers& out) {
  if (!active_) return;
  active_->retire();
  active_.reset();
  out.retired = std::exchange(active_channel_, channel{});
}

template <class Hooks>
void registry<Hooks>::retire_active(leftovers& out) {
  if (active_) can_deliver_.store(false, std::memory_order_release);
  retire_generation(out);
}

template <class Hooks>
std::optional<error> registry<Hooks>::replace_active(leftovers& out, channel& spare) {
  retire_generation(out);
  std::optional<error> failed = spawn(spare);
  if (failed) can_deliver_.store(false, std::memory_order_release);
  return failed;
}

template <class Hooks>
std::optional<error> registry<Hooks>::halt_and_drop_configured(const lock_type& lk, leftovers& out) {
  retire_active(out);
  out.sinks = std::exchange(configured_, {});
  invalidate_cache(out);
  halt_unless_abandoned();
  return publish_snapshot(lk, out);
}

template <class Hooks>
std::optional<error> registry<Hooks>::spawn(channel& spare) {
  auto gen = hooks_.spawn(order_, maxsize_, this->weak_from_this(), spare);
  if (!gen) return std::move(gen.error());
  active_ = *gen;
  active_channel_ = std::move(spare);
  generations_.push_back(std::move(*gen));
  can_deliver_.store(true, std::memory_order_release);
  return std::nullopt;
}

template <class Hooks>
auto registry<Hooks>::configured_from(std::vector<callable>& callbacks) -> std::vector<sink_type> {
  std::vector<sink_type> out;
  out.reserve(callbacks.size());
  std::int64_t token = 0;
  for (callable& cb : callbacks) out.push_back({std::move(cb), --token, 0, {}});
  return out;
}

template <class Hooks>
auto registry<Hooks>::capture(std::int64_t level) -> captured {
  for (const auto& [l, sinks] : level_cache_)
    if (l == level) return sinks;
  auto list = std::make_shared<std::vector<sink_type>>();
  for (const auto& s : configured_)
    if (s.min_level <= level) list->push_back(s);
  for (const auto& [token, s] : runtime_)
    if (s.min_level <= level) list->push_back(s);
  captured sinks = std::move(list);
  if (level_cache_.size() < level_cache_limit) level_cache_.emplace_back(level, sinks);
  return sinks;
}

template <class Hooks>
std::uint64_t registry<Hooks>::drain(const generation_list& list, stall_bound stall) {
  std::uint64_t abandoned = 0;
  if (!in_callback()) {  // a sink must not wait for its own worker
    {
      auto detached = hooks_.detach();
      wait_poll* poll = poll_of(detached);
      for (const auto& g : list) abandoned += g->wait_delivered(stall, poll);  // once fired, none waits
    }
    for (const auto& g : list) {
      if (!g->abandoned()) continue;
      for (record& r : g->take_abandoned_queue()) release_reservations(r.sinks);
    }
  }
  leftovers out;
  lock_type lk(mu_);
  if (active_ && active_->abandoned()) {
    retire_active(out);
    halt_ = halt_state::abandon_halted;
  }
  generation_list kept;
  for (auto& g : generations_) {
    if (g->is_alive() && !g->abandoned())
      kept.push_back(std::move(g));
    else
      out.generations.push_back(std::move(g));
  }
  generations_.swap(kept);
  return abandoned;
}

template <class Hooks>
template <class Change>
result<std::uint64_t> registry<Hooks>::change_then_drain(stall_bound stall, Change&& change) {
  generation_list list;
  {
    leftovers out;
    lock_type lk(mu_);
    list = generations_;
    if (std::optional<error> e = change(lk, out)) return std::unexpected(std::move(*e));
  }
  return drain(list, stall);
}

template <class Hooks>
result<std::int64_t> registry<Hooks>::add(callable callback, std::int64_t min_level, callable level_callback,
                                          bool enabled, channel spare) {
  std::optional<error> failed;
  std::int64_t token;
  leftovers out;
  {
    lock_type lk(mu_);
    token = next_token_++;
    runtime_.emplace(token, sink_type{std::move(callback), token, min_level, std::move(level_callback)});
    invalidate_cache(out);
    if (enabled && !active_ && halt_ == halt_state::running) failed = spawn(spare);
    if (auto e = publish_snapshot(lk, out)) return std::unexpected(std::move(*e));
  }
  if (failed) return std::unexpected(std::move(*failed));
  return token;
}

template <class Hooks>
auto registry<Hooks>::remove(std::int64_t token, stall_bound stall) -> result<removal> {
  bool registered = false;
  auto drained = change_then_drain(stall, [&](const lock_type& lk, leftovers& out) {
    if (auto it = runtime_.find(token); it != runtime_.end()) {
      out.sink = std::move(it->second);
      runtime_.erase(it);
      registered = true;
    }
    invalidate_cache(out);
    if (!has_sinks()) retire_active(out);  // the halt state stays: a later add starts again
    return publish_snapshot(lk, out);
  });
  if (!drained) return std::unexpected(std::move(drained.error()));
  return removal{registered, *drained};
}

template <class Hooks>
result<bool> registry<Hooks>::defer_finalizer(std::int64_t token, callable f) {
  leftovers out;
  lock_type lk(mu_);
  out.finalizer = ledger_.defer(token, std::move(f));
  if (!out.finalizer) return false;
  if (auto e = publish_snapshot(lk, out)) return std::unexpected(std::move(*e));
  return true;
}

template <class Hooks>
result<std::uint64_t> registry<Hooks>::configure(std::vector<callable> callbacks, std::uint64_t maxsize,
                                                 stall_bound stall, channel spare) {
  // The new generation is not drained: it delivers once its predecessors are done.
  return change_then_drain(stall, [&](const lock_type& lk, leftovers& out) {
    out.sinks = std::exchange(configured_, configured_from(callbacks));
    invalidate_cache(out);
    maxsize_ = maxsize;
    halt_ = halt_state::running;
    reset_counters();
    std::optional<error> failed;
    if (has_sinks()) {
      failed = replace_active(out, spare);
    } else {
      retire_active(out);
    }
    if (auto e = publish_snapshot(lk, out)) return e;
    return failed;
  });
}

template <class Hooks>
std::optional<error> registry<Hooks>::sync(std::optional<std::vector<callable>> callbacks, std::uint64_t maxsize,
                                           channel spare) {
  leftovers out;
  lock_type lk(mu_);
  if (!callbacks) {
    if (!active_ && configured_.empty() && halt_ != halt_state::running) return std::nullopt;
    return halt_and_drop_configured(lk, out);
  }
  bool matches = maxsize == maxsize_ && callbacks->size() == configured_.size();
  for (std::size_t i = 0; matches && i < callbacks->size(); ++i)
    matches = hooks_.same((*callbacks)[i], configured_[i].callback);
  if (!matches) {
    out.sinks = std::exchange(configured_, configured_from(*callbacks));
    invalidate_cache(out);
    maxsize_ = maxsize;
    if (auto e = publish_snapshot(lk, out)) {
      retire_active(out);
      return e;
    }
  }
  if (halt_ == halt_state::halted) halt_ = halt_state::running;
  const bool start = halt_ == halt_state::running && has_sinks();
  // The active generation goes when the sinks changed (not drained: sync never waits).
  if (!matches && start) return replace_active(out, spare);
  if (!matches) retire_active(out);
  if (!active_ && start) return spawn(spare);
  return std::nullopt;
}

template <class Hooks>
result<std::uint64_t> registry<Hooks>::disable(stall_bound stall) {
  return change_then_drain(stall,
                           [&](const lock_type& lk, leftovers& out) { return halt_and_drop_configured(lk, out); });
}

template <class Hooks>
std::uint64_t registry<Hooks>::stop(stall_bound stall) {
  return *change_then_drain(stall, [&](const lock_type&, leftovers& out) -> std::optional<error> {
    retire_active(out);
    halt_unless_abandoned();
    return std::nullopt;
  });
}

template <class Hooks>
std::uint64_t registry<Hooks>::flush(stall_bound stall) {
  return *change_then_drain(stall, [](const lock_type&, leftovers&) -> std::optional<error> { return std::nullopt; });
}

template <class Hooks>
enqueue_result registry<Hooks>::enqueue(std::string& line, std::int64_t level, bool block) {
  record r{std::move(line), {}, level};  // declared before the lock: its sinks may be the last copy
  struct give_back {
    std::string& line;
    record& r;
    ~give_back() { line = std::move(r.line); }
  } give_back{line, r};
  std::shared_ptr<generation> gen;
  captured kept;  // the reserved sinks, for the undoing; dropped after the lock
  {
    lock_type lk(mu_);
    if (!active_) return {dispatch_outcome::untaken};
    r.sinks = capture(level);
    if (r.sinks->empty()) return {dispatch_outcome::untaken};
    // Reserved before admission, so a concurrent remove either waits for this record or the
    // record never captured the sink. Then admitted and, unless it has to wait for room, placed
    // under this lock: a concurrent retirement either sees the record or refuses it.
    bool any_runtime = false;
    for (const auto& s : *r.sinks) any_runtime |= s.token > 0;
    if (any_runtime) {
      kept = r.sinks;
      for (const auto& s : *kept)
        if (s.token > 0) ledger_.reserve(s.token);
    }
    // Nothing was queued: back to the counts before (no finalizer can be due, as the sinks are
    // still registered).
    const auto unreserve = [&]() noexcept {
      if (!kept) return;
      for (const auto& s : *kept)
        if (s.token > 0) ledger_.unreserve(s.token);
    };
    submit_outcome placed;
    try {
      placed = active_->submit(r, block);
    } catch (...) {
      unreserve();
      throw;
    }
    switch (placed) {
      case submit_outcome::queued: return {dispatch_outcome::queued};
      case submit_outcome::admitted: break;  // waits for room below, outside the lock
      case submit_outcome::dropped:
        unreserve();
        return {dispatch_outcome::dropped, dropped_.fetch_add(1, std::memory_order_relaxed) + 1};
      default: unreserve(); return {dispatch_outcome::refused};
    }
    gen = active_;
  }
  // Moved from only when queued; otherwise r.sinks still holds the reservations to release.
  switch (gen->place(r, block, [this] { return hooks_.detach(); })) {
    case submit_outcome::queued: return {dispatch_outcome::queued};
    case submit_outcome::dropped:
      release_reservations(r.sinks);
      return {dispatch_outcome::dropped, dropped_.fetch_add(1, std::memory_order_relaxed) + 1};
    case submit_outcome::abandoned: release_reservations(r.sinks); return {dispatch_outcome::abandoned};
    case submit_outcome::interrupted: release_reservations(r.sinks); return {dispatch_outcome::interrupted};
    case submit_outcome::refused:
    case submit_outcome::admitted: break;
  }
  return {dispatch_outcome::refused};
}

template <class Hooks>
void registry<Hooks>::release_reservations(const captured& sinks) noexcept {
  if (!sinks) return;
  bool any_runtime = false;
  for (const auto& s : *sinks) any_runtime |= s.token > 0;
  if (!any_runtime) return;  // configured sinks are never reserved: no lock on the common path
  std::vector<callable> due;
  {
    leftovers out;
    lock_type lk(mu_);
    for (const auto& s : *sinks)
      if (s.token > 0) ledger_.release(s.token, &due);
    if (!due.empty()) {
      try {
        // Ignored on failure: the next change republishes; a fork meanwhile would run a finalizer twice.
        static_cast<void>(publish_snapshot(lk, out));
      } catch (...) {
      }
    }
  }
  for (const callable& f : due) hooks_.finalize(f);
}

template <class Hooks>
void registry<Hooks>::reset_counters() noexcept {
  dropped_.store(0, std::memory_order_relaxed);
  errors_.store(0, std::memory_order_relaxed);
}

template <class Hooks>
registry_metrics registry<Hooks>::metrics() const {
  lock_type lk(mu_);
  return {active_ ? active_->qsize() : 0, dropped_.load(std::memory_order_relaxed),
          errors_.load(std::memory_order_relaxed), maxsize_};
}

template <class Hooks>
auto registry<Hooks>::active_channel() const -> channel {
  lock_type lk(mu_);
  return active_channel_;
}

template <class Hooks>
halt_state registry<Hooks>::halt() const {
  lock_type lk(mu_);
  return halt_;
}

template <class Hooks>
std::uint64_t registry<Hooks>::reservations(std::int64_t token) const {
  lock_type lk(mu_);
  return ledger_.reservations(token);
}

template <class Hooks>
std::size_t registry<Hooks>::deferred_finalizers() const {
  lock_type lk(mu_);
  return ledger_.deferred().size();
}

template <class Hooks>
void registry<Hooks>::retire_all() {
  leftovers out;
  lock_type lk(mu_);
  retire_active(out);
  for (const auto& g : generations_) g->retire();
}

template <class Hooks>
template <class Visit>
int registry<Hooks>::visit_callables(Visit&& visit) const {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return 0;
  auto sinks = [&](const std::vector<sink_type>& list) {
    for (const sink_type& s : list) {
      if (int r = visit(s.callback)) return r;
      if (int r = visit(s.level_callback)) return r;
    }
    return 0;
  };
  if (int r = sinks(configured_)) return r;
  for (const auto& [token, s] : runtime_) {
    if (int r = visit(s.callback)) return r;
    if (int r = visit(s.level_callback)) return r;
  }
  for (const auto& [token, f] : ledger_.deferred())
    if (int r = visit(f)) return r;
  // A shared copy belongs to its other owners too (a record still queued): not ours to report.
  for (const auto& [level, list] : level_cache_)
    if (list.use_count() == 1)
      if (int r = sinks(*list)) return r;
  if (const snapshot_ptr& snap = snapshot_.current(); snap && snap.use_count() == 1) {
    if (int r = sinks(snap->configured)) return r;
    if (int r = sinks(snap->runtime)) return r;
    for (const callable& f : snap->finalizers)
      if (int r = visit(f)) return r;
  }
  return 0;
}

template <class Hooks>
void registry<Hooks>::clear() {
  std::map<std::int64_t, sink_type> runtime;
  typename ledger<callable>::finalizer_map deferred;
  leftovers out;
  lock_type lk(mu_);
  retire_active(out);
  for (const auto& g : generations_) g->retire();
  out.sinks = std::exchange(configured_, {});
  runtime.swap(runtime_);
  deferred = ledger_.take_deferred();
  invalidate_cache(out);
  // Cannot fail with the lock held; an empty snapshot for a fork, like every change.
  static_cast<void>(publish_snapshot(lk, out));
}

template <class Hooks>
auto registry<Hooks>::inherited_snapshot() const -> snapshot_ptr {
  if (in_forked_child()) return snapshot_.in_child();
  lock_type lk(mu_);
  return snapshot_.current();
}

template <class Hooks>
template <class... A>
auto registry<Hooks>::fork_child(const registry& inherited, bool enabled, channel spare, A&&... hook_args) -> forked {
  callback_depth() = 0;  // the marker of a vanished worker must not stick
  const snapshot_ptr snap = inherited.inherited_snapshot();
  forked out;
  out.state = std::make_shared<registry>(passkey{}, std::forward<A>(hook_args)...);
  registry& st = *out.state;
  st.configured_ = snap->configured;
  for (const auto& s : snap->runtime) st.runtime_.emplace(s.token, s);
  st.next_token_ = snap->next_token;
  st.maxsize_ = snap->maxsize;
  st.dropped_.store(inherited.dropped_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  st.errors_.store(inherited.errors_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  {
    leftovers left;
    lock_type lk(st.mu_);
    out.failed = st.publish_snapshot(lk, left);
    if (!out.failed && enabled && st.has_sinks()) out.failed = st.spawn(spare);
  }
  if (!out.failed) out.finalizers = snap->finalizers;
  return out;
}

}  // namespace qf::dispatch
