#include "core/dispatch/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/host_mutex.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace qf::dispatch {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::patience;

// A sink callback and, for runtime sinks, its finalizer: the same object, so a delivery can tell
// whether the finalizer of its sink already ran.
struct probe {
  int id = 0;
  std::atomic<int> finalized{0};
};
using fn = std::shared_ptr<probe>;

fn make_probe(int id) {
  auto p = std::make_shared<probe>();
  p->id = id;
  return p;
}

// What a test shares with its registry's hooks and workers.
struct world {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<std::int64_t, std::string>> log;  // (sink token, line), in delivery order
  bool held = false;                                      // deliveries wait while set
  int holding = 0;
  bool hold_in_lock = false;  // `same`, which runs under the registry lock, waits while set
  bool in_lock = false;
  std::atomic<int> late_deliveries{0};  // deliveries to a sink whose finalizer had already run
  std::atomic<int> detaches{0};

  void set(bool world::* flag, bool value) {
    {
      std::lock_guard lk(mu);
      this->*flag = value;
    }
    changed.notify_all();
  }
  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, patience, pred);
  }
  std::vector<std::pair<std::int64_t, std::string>> deliveries() {
    std::lock_guard lk(mu);
    return log;
  }
};

struct registry_hooks;
using test_registry = registry<registry_hooks>;

struct worker_hooks {
  using record = delivery_record<fn>;
  worker_hooks(std::weak_ptr<test_registry> reg, std::shared_ptr<world> w) : reg(std::move(reg)), w(std::move(w)) {}

  bool attach() { return true; }
  bool renew() { return true; }
  void detach() {}
  // Defined below, once the registry type is complete.
  void deliver(record& r, const std::atomic<bool>& abandon);
  void release(record& r);
  void abandoned() {}

  std::weak_ptr<test_registry> reg;
  std::shared_ptr<world> w;
};

using test_generation = generation<worker_hooks>;

struct registry_hooks {
  using callable = fn;
  using channel = std::shared_ptr<test_generation>;
  using mutex = std::mutex;
  using generation = test_generation;

  explicit registry_hooks(std::shared_ptr<world> w) : w(std::move(w)) {}
  result<std::shared_ptr<generation>> spawn(std::shared_ptr<generation_order> order, std::uint64_t capacity,
                                            std::weak_ptr<test_registry> reg, channel& spare) {
    auto g = generation::spawn(std::move(order), capacity, std::move(reg), w);
    if (g) spare = *g;
    return g;
  }
  bool same(const fn& a, const fn& b) {
    std::unique_lock lk(w->mu);
    w->in_lock = true;
    w->changed.notify_all();
    w->changed.wait_for(lk, patience, [&] { return !w->hold_in_lock; });
    w->in_lock = false;
    return a == b;
  }
  void finalize(const fn& f) noexcept { f->finalized.fetch_add(1); }
  int detach() {
    w->detaches.fetch_add(1);
    return 0;
  }

  std::shared_ptr<world> w;
};

void worker_hooks::deliver(record& r, const std::atomic<bool>& abandon) {
  {
    std::unique_lock lk(w->mu);
    ++w->holding;
    w->changed.notify_all();
    w->changed.wait_for(lk, patience, [&] { return !w->held; });
    --w->holding;
    for (const auto& s : *r.sinks) {
      if (abandon.load(std::memory_order_acquire)) break;
      if (s.callback->finalized.load() != 0) w->late_deliveries.fetch_add(1);
      w->log.emplace_back(s.token, r.line);
    }
  }
  if (auto st = reg.lock()) st->release_reservations(r.sinks);
  r.sinks.reset();
}
void worker_hooks::release(record& r) {
  if (auto st = reg.lock()) st->release_reservations(r.sinks);
  r.sinks.reset();
}

struct fixture {
  std::shared_ptr<world> w = std::make_shared<world>();
  std::shared_ptr<test_registry> reg = *test_registry::create(w);
  fn c1 = make_probe(-1), c2 = make_probe(-2);

  void configure(std::vector<fn> callbacks, std::uint64_t maxsize = 1024, stall_bound stall = std::nullopt) {
    auto r = reg->configure(std::move(callbacks), maxsize, stall, {});
    ASSERT_TRUE(r.has_value());
  }
  std::int64_t add(const fn& f, std::int64_t min_level = 0, bool enabled = true) {
    auto token = reg->add(f, min_level, {}, enabled, {});
    EXPECT_TRUE(token.has_value());
    return token.value_or(0);
  }
  // remove, then the finalizer: deferred while records hold the sink, else run here.
  test_registry::removal remove(std::int64_t token, const fn& finalizer, stall_bound stall = std::nullopt) {
    auto r = reg->remove(token, stall);
    EXPECT_TRUE(r.has_value());
    auto deferred = reg->defer_finalizer(token, finalizer);
    EXPECT_TRUE(deferred.has_value());
    if (!deferred.value_or(true)) finalizer->finalized.fetch_add(1);
    return r.value_or(test_registry::removal{});
  }
  dispatch_outcome enqueue(std::string line, std::int64_t level = 0, bool block = false) {
    return reg->enqueue(std::move(line), level, block).outcome;
  }
  // Holds the next delivery, enqueues `line`, and waits until the worker holds it.
  void hold_one(std::string line) {
    w->set(&world::held, true);
    ASSERT_EQ(enqueue(std::move(line)), dispatch_outcome::queued);
    ASSERT_TRUE(w->wait_for([&] { return w->holding == 1; }));
  }
  ~fixture() {
    w->set(&world::held, false);
    reg->stop(std::nullopt);
  }
};

// ---- halt states ---------------------------------------------------------------------------

enum class op { configure, sync_same, sync_other, sync_none, stop, disable, abandon, add, remove_all };

struct halt_case {
  const char* name;
  std::vector<op> ops;
  halt_state halt;
  bool active;
};

TEST(Registry, HaltStates) {
  const halt_case cases[] = {
      {"new", {}, halt_state::running, false},
      {"configure", {op::configure}, halt_state::running, true},
      {"stop", {op::configure, op::stop}, halt_state::halted, false},
      {"stop, sync same", {op::configure, op::stop, op::sync_same}, halt_state::running, true},
      {"sync none", {op::configure, op::sync_none}, halt_state::halted, false},
      {"sync none twice", {op::configure, op::sync_none, op::sync_none}, halt_state::halted, false},
      {"disable, sync", {op::configure, op::disable, op::sync_same}, halt_state::running, true},
      {"halted add does not start", {op::configure, op::stop, op::add}, halt_state::halted, false},
      {"last sink removed keeps running", {op::add, op::remove_all}, halt_state::running, false},
      {"then add starts again", {op::add, op::remove_all, op::add}, halt_state::running, true},
      {"abandon", {op::configure, op::abandon}, halt_state::abandon_halted, false},
      {"abandon, stop", {op::configure, op::abandon, op::stop}, halt_state::abandon_halted, false},
      {"abandon, disable", {op::configure, op::abandon, op::disable}, halt_state::abandon_halted, false},
      {"abandon, sync none", {op::configure, op::abandon, op::sync_none}, halt_state::abandon_halted, false},
      {"abandon, sync same", {op::configure, op::abandon, op::sync_same}, halt_state::abandon_halted, false},
      {"abandon, sync other", {op::configure, op::abandon, op::sync_other}, halt_state::abandon_halted, false},
      {"abandon, add", {op::configure, op::abandon, op::add}, halt_state::abandon_halted, false},
      {"abandon, configure", {op::configure, op::abandon, op::configure}, halt_state::running, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    std::vector<std::int64_t> tokens;
    for (op o : c.ops) {
      switch (o) {
        case op::configure: f.configure({f.c1}); break;
        case op::sync_same: EXPECT_FALSE(f.reg->sync(std::vector<fn>{f.c1}, 1024, {})); break;
        case op::sync_other: EXPECT_FALSE(f.reg->sync(std::vector<fn>{f.c2}, 1024, {})); break;
        case op::sync_none: EXPECT_FALSE(f.reg->sync(std::nullopt, 1024, {})); break;
        case op::stop: EXPECT_EQ(f.reg->stop(std::nullopt), 0u); break;
        case op::disable: EXPECT_EQ(f.reg->disable(std::nullopt).value_or(1), 0u); break;
        case op::add: tokens.push_back(f.add(make_probe(1))); break;
        case op::remove_all:
          for (std::int64_t t : std::exchange(tokens, {})) EXPECT_TRUE(f.reg->remove(t, std::nullopt)->registered);
          break;
        case op::abandon:
          f.hold_one("stuck");
          EXPECT_EQ(f.reg->flush(0ns), 1u);
          f.w->set(&world::held, false);
          break;
      }
    }
    EXPECT_EQ(f.reg->halt(), c.halt);
    EXPECT_EQ(f.reg->idle(), !c.active);
    EXPECT_EQ(f.reg->active_channel() != nullptr, c.active);
  }
}

TEST(Registry, SyncKeepsAMatchingGenerationAndNeverResetsCounters) {
  fixture f;
  f.configure({f.c1, f.c2}, 8);
  const auto first = f.reg->active_channel();
  f.reg->count_error();
  ASSERT_FALSE(f.reg->sync(std::vector<fn>{f.c1, f.c2}, 8, {}));
  EXPECT_EQ(f.reg->active_channel(), first);
  ASSERT_FALSE(f.reg->sync(std::vector<fn>{f.c1, f.c2}, 9, {}));  // another maxsize
  EXPECT_NE(f.reg->active_channel(), first);
  EXPECT_FALSE(first->accepting());
  EXPECT_EQ(f.reg->metrics().errors, 1u);
  EXPECT_EQ(f.reg->metrics().maxsize, 9u);
  f.configure({f.c1});
  EXPECT_EQ(f.reg->metrics().errors, 0u);
}

// A caller that checks `idle` before enqueueing (the binding's fast path, a facade's guard) would
// drop a record reported as taken if a change that replaces sinks with sinks looked idle midway.
TEST(Registry, ReplacingSinksIsNeverSeenAsIdle) {
  fixture f;
  f.configure({f.c1});
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> seen_idle{0}, reads{0};
  std::thread poller([&] {
    while (!done.load(std::memory_order_relaxed)) {
      seen_idle.fetch_add(f.reg->idle() ? 1 : 0, std::memory_order_relaxed);
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      f.configure({i % 4 == 0 ? f.c1 : f.c2});
    } else {
      ASSERT_FALSE(f.reg->sync(std::vector<fn>{i % 4 == 1 ? f.c2 : f.c1}, 1024 + i % 3, {}));
    }
  }
  done = true;
  poller.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(seen_idle.load(), 0u);
  // A change that leaves no sink is idle once it returns.
  f.configure({});
  EXPECT_TRUE(f.reg->idle());
}

// ---- enqueue -------------------------------------------------------------------------------

TEST(Registry, CapturesConfiguredThenRuntimeSinksByLevel) {
  fixture f;
  f.configure({f.c1, f.c2});
  const std::int64_t high = f.add(make_probe(1), 30);
  const std::int64_t low = f.add(make_probe(2), 0);
  for (std::int64_t level : {20, 30, 20}) ASSERT_EQ(f.enqueue(std::to_string(level), level), dispatch_outcome::queued);
  const std::int64_t later = f.add(make_probe(3), 0);  // the cached list for 20 must not stay
  ASSERT_EQ(f.enqueue("20 again", 20), dispatch_outcome::queued);
  EXPECT_EQ(f.reg->flush(std::nullopt), 0u);
  using d = std::pair<std::int64_t, std::string>;
  const std::vector<d> want{{-1, "20"},       {-2, "20"},       {low, "20"},       {-1, "30"},         {-2, "30"},
                            {high, "30"},     {low, "30"},      {-1, "20"},        {-2, "20"},         {low, "20"},
                            {-1, "20 again"}, {-2, "20 again"}, {low, "20 again"}, {later, "20 again"}};
  EXPECT_EQ(f.w->deliveries(), want);
  for (std::int64_t t : {high, low, later}) EXPECT_EQ(f.reg->reservations(t), 0u);
}

TEST(Registry, EnqueueOutcomes) {
  fixture f;
  EXPECT_EQ(f.enqueue("nobody"), dispatch_outcome::untaken);
  f.add(make_probe(1), 30);
  EXPECT_EQ(f.enqueue("below every sink", 20), dispatch_outcome::untaken);
  f.reg->stop(std::nullopt);
  f.configure({f.c1}, 1);
  f.hold_one("held");
  EXPECT_EQ(f.enqueue("fills the queue"), dispatch_outcome::queued);
  for (std::uint64_t n : {1u, 2u}) {
    const auto r = f.reg->enqueue("dropped", 0, false);
    EXPECT_EQ(r.outcome, dispatch_outcome::dropped);
    EXPECT_EQ(r.drops, n);
  }
  EXPECT_EQ(f.reg->metrics().dropped, 2u);
  EXPECT_EQ(f.reg->metrics().depth, 1u);
  // Block mode waits for room inside the host's detach scope.
  const int detaches = f.w->detaches.load();
  std::thread blocked([&] { EXPECT_EQ(f.enqueue("waited", 0, true), dispatch_outcome::queued); });
  ASSERT_TRUE(eventually([&] { return f.reg->active_channel()->blocked_producers() == 1; }));
  f.w->set(&world::held, false);
  blocked.join();
  EXPECT_EQ(f.w->detaches.load(), detaches + 1);
  f.reg->active_channel()->retire();  // through its channel, not the registry
  EXPECT_EQ(f.enqueue("refused"), dispatch_outcome::refused);
  f.reg->reset_counters();
  EXPECT_EQ(f.reg->metrics().dropped, 0u);
  EXPECT_TRUE(warns_at(1) && warns_at(1000) && warns_at(2000));
  EXPECT_FALSE(warns_at(2) || warns_at(999) || warns_at(1001));
}

// ---- reservations and finalizers ---------------------------------------------------------------

TEST(Registry, RemoveInsideACallbackDefersTheFinalizerToTheLastDelivery) {
  fixture f;
  auto sink = make_probe(1);
  const std::int64_t token = f.add(sink);
  f.hold_one("a");
  ASSERT_EQ(f.enqueue("b"), dispatch_outcome::queued);
  EXPECT_EQ(f.reg->reservations(token), 2u);
  enter_callback();  // as a sink would: nothing here waits
  const auto removal = f.remove(token, sink);
  exit_callback();
  EXPECT_TRUE(removal.registered);
  EXPECT_EQ(sink->finalized.load(), 0);
  EXPECT_EQ(f.reg->deferred_finalizers(), 1u);
  EXPECT_TRUE(f.reg->idle());  // no sink left: retired, though records still flow
  f.w->set(&world::held, false);
  ASSERT_TRUE(eventually([&] { return sink->finalized.load() == 1; }));
  EXPECT_EQ(f.w->late_deliveries.load(), 0);
  EXPECT_EQ(f.w->deliveries().size(), 2u);
  EXPECT_EQ(f.reg->reservations(token), 0u);
  EXPECT_EQ(f.reg->deferred_finalizers(), 0u);
  // Removed again, with nothing holding it: the finalizer runs at once.
  EXPECT_FALSE(f.remove(token, sink).registered);
  EXPECT_EQ(sink->finalized.load(), 2);
}

TEST(Registry, AbandonedDrainReleasesQueuedRecordsAndDefersTheStuckOne) {
  fixture f;
  auto sink = make_probe(1);
  const std::int64_t token = f.add(sink);
  f.hold_one("stuck");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.enqueue("queued"), dispatch_outcome::queued);
  const auto removal = f.remove(token, sink, 20ms);
  EXPECT_EQ(removal.abandoned, 4u);
  EXPECT_EQ(f.reg->reservations(token), 1u);  // the queue was discarded; the stuck record holds on
  EXPECT_EQ(sink->finalized.load(), 0);
  f.w->set(&world::held, false);
  ASSERT_TRUE(eventually([&] { return sink->finalized.load() == 1; }));
  EXPECT_EQ(f.reg->reservations(token), 0u);
  EXPECT_LE(f.w->deliveries().size(), 1u);
}

// Producers, runtime sinks added and removed (some removals inside a callback, so they never wait)
// and reconfiguration, all at once: every finalizer runs exactly once, never before a delivery to
// its sink, and nothing is left reserved, deferred or referenced afterwards.
TEST(Registry, FinalizersUnderConcurrentAddRemoveAndConfigure) {
  fixture f;
  f.configure({f.c1}, 8);
  constexpr int producers = 3, churns = 150;
  std::atomic<bool> done{false};
  std::atomic<int> queued{0}, dropped{0}, other{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint64_t i = 0; !done.load(); ++i) {
        switch (f.enqueue(std::to_string(i), std::int64_t(i % 3) * 10, p == 0)) {
          case dispatch_outcome::queued: queued.fetch_add(1); break;
          case dispatch_outcome::dropped: dropped.fetch_add(1); break;
          case dispatch_outcome::untaken: break;
          default: other.fetch_add(1);
        }
      }
    });
  }
  std::vector<fn> removed[2];
  std::vector<std::int64_t> tokens[2];
  std::vector<std::thread> churners;
  for (int c = 0; c < 2; ++c) {
    churners.emplace_back([&, c] {
      if (c == 1) enter_callback();
      for (int i = 0; i < churns; ++i) {
        auto sink = make_probe(i);
        const std::int64_t token = f.add(sink, (i % 3) * 10);
        std::this_thread::yield();
        EXPECT_TRUE(f.remove(token, sink).registered);
        removed[c].push_back(sink);
        tokens[c].push_back(token);
      }
      if (c == 1) exit_callback();
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 2 == 0)
        f.configure({f.c1}, 8);
      else
        EXPECT_FALSE(f.reg->sync(std::vector<fn>{i % 4 == 1 ? f.c1 : f.c2}, 8, {}));
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& t : churners) t.join();
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.reg->stop(std::nullopt), 0u);

  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(queued.load(), 0);
  EXPECT_EQ(f.w->late_deliveries.load(), 0);
  EXPECT_EQ(f.reg->deferred_finalizers(), 0u);
  for (int c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < removed[c].size(); ++i) {
      EXPECT_EQ(removed[c][i]->finalized.load(), 1) << "churner " << c << " sink " << i;
      EXPECT_EQ(f.reg->reservations(tokens[c][i]), 0u);
      EXPECT_EQ(removed[c][i].use_count(), 1) << "a copy outlived its sink";
    }
  }
}

// ---- fork ----------------------------------------------------------------------------------

#if defined(__SANITIZE_THREAD__)
constexpr bool threads_after_fork = false;  // ThreadSanitizer ends a forked child that starts one
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool threads_after_fork = false;
#else
constexpr bool threads_after_fork = true;
#endif
#else
constexpr bool threads_after_fork = true;
#endif

// The child's checks; 0 when all hold, else the number of the one that failed.
int continue_in_child(const test_registry& inherited, const fn& deferred) {
  auto w = std::make_shared<world>();
  auto forked = test_registry::fork_child(inherited, threads_after_fork, {}, w);
  if (forked.failed || !forked.state) return 1;
  test_registry& st = *forked.state;
  if (forked.finalizers.size() != 1 || forked.finalizers[0] != deferred) return 2;
  const registry_metrics m = st.metrics();
  if (m.maxsize != 4 || m.errors != 2 || m.dropped != 0 || m.depth != 0) return 3;
  if (st.halt() != halt_state::running || st.deferred_finalizers() != 0 || st.reservations(1) != 0) return 4;
  if (in_callback()) return 5;
  if (threads_after_fork) {
    if (st.enqueue("child", 0, false).outcome != dispatch_outcome::queued) return 6;
    if (st.flush(std::nullopt) != 0) return 7;
    const std::vector<std::pair<std::int64_t, std::string>> want{{-1, "child"}, {1, "child"}, {3, "child"}};
    if (w->deliveries() != want) return 8;
  } else if (!st.idle()) {
    return 9;
  }
  auto next = st.add(make_probe(9), 0, {}, false, {});
  if (!next || *next != 4) return 10;
  auto two = st.remove(2, std::nullopt);
  auto three = st.remove(3, std::nullopt);
  if (!two || two->registered || !three || !three->registered) return 11;
  st.stop(std::nullopt);
  return 0;
}

// Forked while another thread holds the registry lock (it sits in `same`, inside sync) and a
// delivery on a worker holds a deferred finalizer's sink: the child builds its registry from the
// snapshot without waiting for either.
// The collector's view: every callable the registry alone holds, once per reference it holds (the
// sinks and their copy in the snapshot); a copy shared with a record is not reported; nothing at
// all while the lock is taken; and clearing drops every reference without waiting for a worker
// held in a sink.
TEST(Registry, VisitsItsOwnCallablesWithoutBlockingAndClearsWithoutWaiting) {
  fixture f;
  fn runtime = make_probe(1), level = make_probe(2);
  f.configure({f.c1});
  ASSERT_EQ(f.add(runtime), 1);
  ASSERT_TRUE(f.reg->add(make_probe(3), 0, level, false, {}).has_value());
  auto visits = [&] {
    std::map<int, long> seen;
    EXPECT_EQ(f.reg->visit_callables([&](const fn& p) {
      if (p) ++seen[p->id];
      return 0;
    }),
              0);
    return seen;
  };
  auto held = [](const fn& p) { return p.use_count() - 1; };  // references besides the test's
  std::map<int, long> seen = visits();
  EXPECT_EQ(seen[-1], held(f.c1));
  EXPECT_EQ(seen[1], held(runtime));
  EXPECT_EQ(seen[2], held(level));
  f.hold_one("held");  // cached for level 0, and shared with the record in the worker's hands
  seen = visits();
  EXPECT_LT(seen[-1], held(f.c1));
  EXPECT_EQ(f.reg->visit_callables([](const fn&) { return 7; }), 7);  // the first non-zero result

  std::thread locker([&] {
    f.w->set(&world::hold_in_lock, true);
    f.reg->sync(std::vector<fn>{f.c2}, 1024, {});  // `same` waits under the registry lock
  });
  ASSERT_TRUE(f.w->wait_for([&] { return f.w->in_lock; }));
  int calls = 0;
  EXPECT_EQ(f.reg->visit_callables([&](const fn&) { return ++calls, 0; }), 0);
  EXPECT_EQ(calls, 0);
  f.w->set(&world::hold_in_lock, false);
  locker.join();

  f.reg->clear();  // the delivery is still held: clear must not wait for it
  EXPECT_TRUE(f.reg->idle());
  EXPECT_EQ(visits(), (std::map<int, long>{}));
  f.w->set(&world::held, false);
  EXPECT_EQ(f.reg->flush(std::nullopt), 0u);
  EXPECT_EQ(held(runtime), 0);
  EXPECT_EQ(held(f.c1) + held(f.c2), 0);
}

TEST(Registry, ForkedChildContinuesFromTheSnapshot) {
  fixture f;
  f.configure({f.c1}, 4);
  auto r2 = make_probe(2);
  ASSERT_EQ(f.add(make_probe(1)), 1);
  ASSERT_EQ(f.add(r2), 2);
  ASSERT_EQ(f.add(make_probe(3)), 3);
  f.hold_one("held");
  enter_callback();
  f.remove(2, r2);
  f.reg->count_error();
  f.reg->count_error();
  f.w->set(&world::hold_in_lock, true);
  std::thread locker([&] { EXPECT_FALSE(f.reg->sync(std::vector<fn>{f.c1}, 4, {})); });
  ASSERT_TRUE(f.w->wait_for([&] { return f.w->in_lock; }));

  const pid_t pid = test::fork_child([&] { return continue_in_child(*f.reg, r2); });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::wait_child(pid, std::chrono::duration_cast<std::chrono::seconds>(patience)), 0);
  exit_callback();

  f.w->set(&world::hold_in_lock, false);
  locker.join();
  EXPECT_EQ(r2->finalized.load(), 0);
  f.w->set(&world::held, false);
  ASSERT_TRUE(eventually([&] { return r2->finalized.load() == 1; }));
  EXPECT_EQ(f.w->late_deliveries.load(), 0);
}

// ---- the registry lock's host ----------------------------------------------------------------------

// A host whose re-attach blocks while its gate is closed, as a daemon thread's does in a finalizing
// interpreter (or any thread's during a stop-the-world pause).
struct gated_host {
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int detached = 0;
    int attaching = 0;
  };
  struct scope {
    gate* g;
    ~scope() {
      std::unique_lock lk(g->mu);
      ++g->attaching;
      g->cv.notify_all();
      g->cv.wait(lk, [&] { return g->open; });
    }
  };
  gate* g;
  bool attached() const noexcept { return true; }
  scope detach() const {
    {
      std::lock_guard lk(g->mu);
      ++g->detached;
    }
    return scope{g};
  }
};

TEST(HostMutex, AWaiterStuckReattachingHoldsNoLock) {
  gated_host::gate g;
  host_mutex<gated_host> m(gated_host{&g});
  m.lock();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    m.lock();
    got = true;
    m.unlock();
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(g.mu);
    return g.detached == 1;
  }));
  m.unlock();
  // The waiter saw the lock free and is now blocked re-attaching: the lock must be free meanwhile.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(g.mu);
    return g.attaching == 1;
  }));
  const bool taken = eventually([&] { return m.try_lock(); });
  {
    std::lock_guard lk(g.mu);
    g.open = true;
  }
  g.cv.notify_all();
  if (!taken) {
    waiter.join();
    FAIL() << "the waiter held the lock while it re-attached";
  }
  EXPECT_FALSE(got.load());  // re-attached, it tries again and waits for us
  m.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace qf::dispatch
