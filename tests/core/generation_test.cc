/*
 * Tests the generation dispatcher: each generation owns a worker that takes queued records and
 * delivers them through a hooks type, and a shared generation_order holds a later generation's
 * deliveries until the earlier ones finish or are abandoned. test_hooks forwards every callback to
 * a shared recorder. The recorder's gate lets a test park the worker inside deliver, so it can
 * fill queues, block producers or provoke a stall. A test spawns a generation, feeds it with admit
 * then place (or submit), retires it, and calls wait_delivered. That call joins a retired worker,
 * or gives up on a stalled one and returns how many records were still unfinished. Later tests
 * cover host interruption, recycling, refused attach or renew, callback-thread rules and a
 * multi-threaded stress run.
 */
#include "core/dispatch/generation.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/os.h"
#include "support/eventually.h"

namespace qf::dispatch {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::patience;

// One record as a producer hands it over: producer identifies the submitting thread and seq its
// position, which the ordering checks compare.
struct test_record {
  int producer = 0;
  std::uint64_t seq = 0;
};

// One log entry per delivered record; generation holds the tag of the hooks that delivered it, so
// tests can tell which generation a record went through.
struct delivered {
  std::uint64_t generation;
  int producer;
  std::uint64_t seq;
};

// What the workers of one test share: the delivery log, a gate that holds deliveries, counters.
struct recorder {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<delivered> log;
  // While false, deliver parks the worker after counting it in inside; tests close it to keep a
  // record in flight and open it to let the worker go on.
  bool gate_open = true;
  int inside = 0;  // deliveries currently held at the gate
  // Each counter is bumped by the matching hooks method, so tests can compare attaches with
  // detaches or count released records and abandon calls.
  std::atomic<int> attaches{0}, detaches{0}, released{0}, abandon_calls{0}, hooks_destroyed{0};
  std::atomic<bool> refuse_attach{false};
  std::atomic<int> renewals_left{-1};  // -1: the host never refuses
  // Read at every delivery; a nonzero value makes deliver sleep that many milliseconds before it
  // reaches the gate.
  std::atomic<std::chrono::milliseconds::rep> delay_ms{0};
  std::function<void()> on_deliver;  // set before spawning; runs on the worker

  // No notify is needed: nothing waits for the gate to close, only for it to open.
  void close_gate() {
    std::lock_guard lk(mu);
    gate_open = false;
  }
  // The flag is set under the lock so a worker between its predicate check and its wait cannot
  // miss the change; the notify follows after unlocking.
  void open_gate() {
    {
      std::lock_guard lk(mu);
      gate_open = true;
    }
    changed.notify_all();
  }
  // Returns false when patience runs out before n workers are parked, so a test asserts on it
  // instead of hanging.
  bool wait_inside(int n) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, patience, [&] { return inside >= n; });
  }
  // Returns a copy taken under the lock, so callers can read it while workers keep appending.
  std::vector<delivered> snapshot() {
    std::lock_guard lk(mu);
    return log;
  }
};

// Hooks the generation calls on its worker; each call is forwarded to the shared recorder, and tag
// marks every logged record with the generation that carried it.
struct test_hooks {
  using record = test_record;
  test_hooks(std::shared_ptr<recorder> r, std::uint64_t tag) : rec(std::move(r)), tag(tag) {}
  ~test_hooks() { rec->hooks_destroyed.fetch_add(1); }

  bool attach() {
    if (rec->refuse_attach.load()) return false;
    rec->attaches.fetch_add(1);
    return true;
  }
  // Atomically takes one renewal while any are left. With 2 left it stores 1 and returns true;
  // with 0 it returns false; with -1 the loop is skipped and it returns true. A failed
  // compare_exchange_weak reloads left, so the loop retries against the current count.
  bool renew() {
    int left = rec->renewals_left.load();
    while (left > 0 && !rec->renewals_left.compare_exchange_weak(left, left - 1)) {
    }
    return left != 0;
  }
  void detach() { rec->detaches.fetch_add(1); }
  // The generation runs this with the worker marked as inside exactly one callback. The record is
  // logged only after the gate opens or patience runs out, so a parked record is still unfinished
  // and not yet in the log.
  void deliver(record& r, const std::atomic<bool>&) {
    EXPECT_EQ(callback_depth(), 1u);
    if (rec->on_deliver) rec->on_deliver();
    if (auto ms = rec->delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::unique_lock lk(rec->mu);
    ++rec->inside;
    rec->changed.notify_all();
    // The bounded wait keeps a test that never opens the gate from parking the worker forever.
    rec->changed.wait_for(lk, patience, [&] { return rec->gate_open; });
    --rec->inside;
    rec->log.push_back({tag, r.producer, r.seq});
  }
  void release(record&) { rec->released.fetch_add(1); }
  void abandoned() { rec->abandon_calls.fetch_add(1); }

  std::shared_ptr<recorder> rec;
  std::uint64_t tag;
};

using test_generation = generation<test_hooks>;
using gen_ptr = std::shared_ptr<test_generation>;

// Detach callable passed to place; the full-queue test counts one call when a blocking producer
// waits for room and none when it drops, so it only matters when place has to wait.
struct no_detach {
  int operator()() const { return 0; }
};

// Fails the current test and returns nullptr if spawn gives back nothing; tag becomes the
// generation field of every record this generation logs.
gen_ptr spawn(const std::shared_ptr<generation_order>& order, std::uint64_t capacity,
              const std::shared_ptr<recorder>& rec, std::uint64_t tag = 0) {
  auto g = test_generation::spawn(order, capacity, rec, tag);
  EXPECT_TRUE(g.has_value());
  return g ? *g : nullptr;
}

// Splits submission into admit then place: a generation that no longer admits yields refused
// before any placement is tried.
submit_outcome submit(test_generation& g, test_record r, bool block = false) {
  if (!g.admit()) return submit_outcome::refused;
  return g.place(r, block, no_detach{});
}

// Keeps only the sequence numbers, in delivery order, for comparing against the expected order.
std::vector<std::uint64_t> seqs_of(const std::vector<delivered>& log) {
  std::vector<std::uint64_t> out;
  for (const auto& d : log) out.push_back(d.seq);
  return out;
}

// ---- one generation --------------------------------------------------------------------------

TEST(Generation, DeliversInOrderThenJoinsWhenRetired) {
  // Capacity 0 is the unbounded queue; blocking submits keep every one of the 500 records whatever
  // the capacity.
  for (std::uint64_t capacity : {0u, 1u, 8u, 1000u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    auto rec = std::make_shared<recorder>();
    auto g = spawn(std::make_shared<generation_order>(), capacity, rec);
    std::vector<std::uint64_t> want;
    for (std::uint64_t i = 0; i < 500; ++i) {
      ASSERT_EQ(submit(*g, {0, i}, true), submit_outcome::queued);
      want.push_back(i);
    }
    EXPECT_TRUE(g->is_alive());
    EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);  // live: waited for, not joined
    EXPECT_TRUE(g->is_alive());
    // A second retire is harmless; after it the generation refuses new records and the next wait
    // joins the worker.
    g->retire();
    g->retire();
    EXPECT_EQ(submit(*g, {0, 999}), submit_outcome::refused);
    EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);
    EXPECT_FALSE(g->is_alive());
    EXPECT_EQ(seqs_of(rec->snapshot()), want);
    EXPECT_EQ(g->unfinished_tasks(), 0u);
    // Each attach by the worker is matched by one detach before it exits.
    EXPECT_EQ(rec->attaches.load(), rec->detaches.load());
    EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);  // already joined
  }
}

TEST(Generation, FullQueueDropsOrWaitsForRoom) {
  for (bool block : {false, true}) {
    SCOPED_TRACE(block ? "block" : "drop");
    auto rec = std::make_shared<recorder>();
    // With the gate closed, record 0 stays inside deliver and leaves the queue, so records 1 and 2
    // fill the capacity of 2 while three records stay unfinished.
    rec->close_gate();
    auto g = spawn(std::make_shared<generation_order>(), 2, rec);
    ASSERT_EQ(submit(*g, {0, 0}), submit_outcome::queued);
    ASSERT_TRUE(rec->wait_inside(1));  // the worker holds record 0 at the gate
    ASSERT_EQ(submit(*g, {0, 1}), submit_outcome::queued);
    ASSERT_EQ(submit(*g, {0, 2}), submit_outcome::queued);
    EXPECT_EQ(g->qsize(), 2u);
    EXPECT_EQ(g->unfinished_tasks(), 3u);
    std::atomic<int> detached{0};
    submit_outcome third = submit_outcome::refused;
    // The fourth record goes through admit and place on another thread, since a blocking place
    // does not return until room opens.
    std::thread producer([&] {
      ASSERT_TRUE(g->admit());
      test_record r{0, 3};
      third = g->place(r, block, [&] {
        detached.fetch_add(1);
        return 0;
      });
    });
    // Blocking: the producer waits, calling the detach callable once, until the gate opens and the
    // worker frees a slot.
    if (block) {
      ASSERT_TRUE(eventually([&] { return g->blocked_producers() == 1; }));
      // Retiring does not turn the admitted producer away.
      g->retire();
      EXPECT_FALSE(g->admit());
      EXPECT_EQ(g->blocked_producers(), 1u);
    } else {
      producer.join();  // refused while the queue is still full
    }
    // Opening the gate lets the worker finish record 0 and take record 1, which frees room for the
    // blocked record 3.
    rec->open_gate();
    if (producer.joinable()) producer.join();
    EXPECT_EQ(third, block ? submit_outcome::queued : submit_outcome::dropped);
    EXPECT_EQ(detached.load(), block ? 1 : 0);
    EXPECT_EQ(g->blocked_producers(), 0u);
    // In the blocking case this second retire changes nothing; the wait after it joins the worker.
    g->retire();
    EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);
    std::vector<std::uint64_t> want{0, 1, 2};
    if (block) want.push_back(3);
    EXPECT_EQ(seqs_of(rec->snapshot()), want);
  }
}

// The scope a blocked producer waits in, and the poll of a waiter: the host ends the wait at the
// first look.
struct interrupting_scope final : wait_poll {
  // host_interrupts answers true, so whatever polls this scope stops at its first check.
  interrupting_scope() : wait_poll(1ms) {}
  bool host_interrupts() noexcept override { return true; }
};

// A blocked producer, a flush and a wait for retirement all end when their host says so; the
// interrupted producer queued nothing, and what was queued is delivered when the worker moves.
TEST(Generation, WaitsEndWhenThePollFiresAndLoseNothing) {
  auto rec = std::make_shared<recorder>();
  rec->close_gate();
  // With record 0 parked in deliver and record 1 queued, capacity 1 leaves no room, so the next
  // blocking place has to wait.
  auto g = spawn(std::make_shared<generation_order>(), 1, rec);
  ASSERT_EQ(submit(*g, {0, 0}), submit_outcome::queued);
  ASSERT_TRUE(rec->wait_inside(1));
  ASSERT_EQ(submit(*g, {0, 1}), submit_outcome::queued);  // the queue is full
  ASSERT_TRUE(g->admit());
  test_record r{0, 2};
  // The detach callable returns the scope the producer waits in; the interrupted producer leaves
  // blocked_producers at 0 and queues nothing.
  EXPECT_EQ(g->place(r, true, [] { return interrupting_scope(); }), submit_outcome::interrupted);
  EXPECT_EQ(g->blocked_producers(), 0u);
  {
    interrupting_scope poll;
    // Once the poll fires, wait_delivered returns 0 without joining or abandoning; fired()
    // confirms the poll ended the wait.
    EXPECT_EQ(g->wait_delivered(std::nullopt, &poll), 0u);
    EXPECT_TRUE(poll.fired());
    EXPECT_EQ(g->wait_delivered(std::chrono::nanoseconds(0), &poll), 0u);  // fired: never abandons
    // Even an hour-long bound ends at the first poll, and false reports the generation is not
    // retired.
    EXPECT_FALSE(g->wait_retired(std::chrono::hours(1), &poll));
  }
  EXPECT_FALSE(g->abandoned());
  // Only records 0 and 1 are unfinished; the interrupted record 2 was never counted.
  EXPECT_EQ(g->unfinished_tasks(), 2u);
  rec->open_gate();
  g->retire();
  EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);  // every producer finished, interrupted or not
  EXPECT_EQ(seqs_of(rec->snapshot()), (std::vector<std::uint64_t>{0, 1}));
}

TEST(Generation, UnboundedQueueNeverBlocks) {
  auto rec = std::make_shared<recorder>();
  rec->close_gate();
  // Capacity 0 is unbounded: 3000 blocking submits with the worker parked all queue and none
  // waits.
  auto g = spawn(std::make_shared<generation_order>(), 0, rec);
  for (std::uint64_t i = 0; i < 3000; ++i) ASSERT_EQ(submit(*g, {0, i}, true), submit_outcome::queued);
  EXPECT_EQ(g->blocked_producers(), 0u);
  rec->open_gate();
  g->retire();
  EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);
  EXPECT_EQ(rec->snapshot().size(), 3000u);
}

// submit: admission and placement in one step; only a blocking producer facing a full queue is
// left admitted, and place() then waits for room as after admit().
TEST(Generation, SubmitPlacesOrLeavesABlockedProducerAdmitted) {
  for (bool block : {false, true}) {
    SCOPED_TRACE(block ? "block" : "drop");
    auto rec = std::make_shared<recorder>();
    rec->close_gate();
    auto g = spawn(std::make_shared<generation_order>(), 1, rec);
    test_record r{0, 0};
    // With room available, submit admits and places in one step.
    ASSERT_EQ(g->submit(r, block), submit_outcome::queued);
    ASSERT_TRUE(rec->wait_inside(1));
    r = {0, 1};
    ASSERT_EQ(g->submit(r, block), submit_outcome::queued);  // the queue is full now
    EXPECT_EQ(g->unfinished_tasks(), 2u);
    r = {0, 2};
    if (!block) {
      EXPECT_EQ(g->submit(r, block), submit_outcome::dropped);
    } else {
      // Blocking against a full queue, submit returns admitted and places nothing, so this
      // producer must call place itself, which waits for room.
      ASSERT_EQ(g->submit(r, block), submit_outcome::admitted);
      std::thread producer([&] { EXPECT_EQ(g->place(r, true, no_detach{}), submit_outcome::queued); });
      ASSERT_TRUE(eventually([&] { return g->blocked_producers() == 1; }));
      rec->open_gate();
      producer.join();
    }
    // Opening the gate again is harmless in the blocking case and frees the worker in the dropping
    // case.
    rec->open_gate();
    g->retire();
    // After retire, submit refuses before any placement.
    EXPECT_EQ(g->submit(r, block), submit_outcome::refused);
    EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);
    EXPECT_EQ(g->unfinished_tasks(), 0u);
    std::vector<std::uint64_t> want{0, 1};
    if (block) want.push_back(2);
    EXPECT_EQ(seqs_of(rec->snapshot()), want);
  }
}

// Hooks that recycle: a delivered record comes back to a later producer as its spare, and what
// it carried is never delivered again.
struct recycling_hooks : test_hooks {
  using test_hooks::test_hooks;
  // Runs on a delivered record before it is handed back to a producer; the +1000 marks it, so the
  // test can see the record came back.
  std::size_t recycle(record& r) {
    r.seq += 1000;
    return 1;
  }
};

TEST(Generation, DeliveredRecordsComeBackToProducersAsSpares) {
  auto rec = std::make_shared<recorder>();
  // Capacity 0 and the gate left open, so each record is delivered as soon as it is queued.
  auto g = *generation<recycling_hooks>::spawn(std::make_shared<generation_order>(), 0, rec, 0);
  test_record r{0, 0};
  ASSERT_EQ(g->submit(r, false), submit_outcome::queued);
  // Waiting until record 0 is delivered lets it be recycled before the next submit.
  ASSERT_EQ(g->wait_delivered(std::nullopt), 0u);
  r = {0, 1};
  ASSERT_EQ(g->submit(r, false), submit_outcome::queued);
  EXPECT_EQ(r.seq, 1000u);  // record 0, recycled
  g->retire();
  EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);
  // Recycling touched only the spare handed back: the log still shows each record once, with its
  // original seq.
  EXPECT_EQ(seqs_of(rec->snapshot()), (std::vector<std::uint64_t>{0, 1}));
}

TEST(Generation, RetiredBeforeAnyRecordEndsWithoutWaitingForPredecessors) {
  auto rec = std::make_shared<recorder>();
  rec->close_gate();
  auto order = std::make_shared<generation_order>();
  // first's record 0 parks in deliver, so first cannot finish until the gate opens.
  auto first = spawn(order, 8, rec, 1);
  ASSERT_EQ(submit(*first, {0, 0}), submit_outcome::queued);
  ASSERT_TRUE(rec->wait_inside(1));
  // second shares first's order but never gets a record, so it has nothing to hold behind first.
  auto second = spawn(order, 8, rec, 2);
  second->retire();
  EXPECT_EQ(second->wait_delivered(std::nullopt), 0u);  // joins although `first` is stuck
  EXPECT_FALSE(second->is_alive());
  rec->open_gate();
  first->retire();
  EXPECT_EQ(first->wait_delivered(std::nullopt), 0u);
}

TEST(Generation, WaitRetiredReportsRetirementAndAbandonment) {
  auto rec = std::make_shared<recorder>();
  auto g = spawn(std::make_shared<generation_order>(), 8, rec);
  // Before retire, wait_retired reports false both at once and after a 5ms bound.
  EXPECT_FALSE(g->wait_retired(0ns));
  EXPECT_FALSE(g->wait_retired(5ms));
  std::thread retirer([&] { g->retire(); });
  // Returns true as soon as the other thread retires, well within patience.
  EXPECT_TRUE(g->wait_retired(std::chrono::duration_cast<std::chrono::nanoseconds>(patience)));
  retirer.join();
  EXPECT_TRUE(g->wait_retired(0ns));
  EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);

  rec->close_gate();
  auto stuck = spawn(std::make_shared<generation_order>(), 8, rec);
  ASSERT_EQ(submit(*stuck, {0, 0}), submit_outcome::queued);
  ASSERT_TRUE(rec->wait_inside(1));
  // With record 0 parked, a zero bound gives up at once, abandons the generation and returns the
  // one unfinished record; wait_retired then reports true.
  EXPECT_EQ(stuck->wait_delivered(0ns), 1u);
  EXPECT_TRUE(stuck->wait_retired(0ns));
  // Lets the parked worker leave deliver.
  rec->open_gate();
}

// ---- ordering across generations ---------------------------------------------------------------

TEST(Generation, LaterGenerationDeliversAfterEarlierFinishes) {
  auto rec = std::make_shared<recorder>();
  rec->close_gate();
  auto order = std::make_shared<generation_order>();
  // a's other four records stay queued behind record 0, which is parked in deliver.
  auto a = spawn(order, 0, rec, 1);
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_EQ(submit(*a, {0, i}), submit_outcome::queued);
  ASSERT_TRUE(rec->wait_inside(1));
  a->retire();
  // b shares a's order, so its records wait until a has delivered all of its own, although b's
  // worker is free.
  auto b = spawn(order, 0, rec, 2);
  for (std::uint64_t i = 5; i < 10; ++i) ASSERT_EQ(submit(*b, {0, i}), submit_outcome::queued);
  rec->open_gate();
  b->retire();
  // Waiting on b first still sees all ten, since b can only finish after a.
  EXPECT_EQ(b->wait_delivered(std::nullopt), 0u);
  EXPECT_EQ(a->wait_delivered(std::nullopt), 0u);
  auto log = rec->snapshot();
  ASSERT_EQ(log.size(), 10u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].seq, i);
    EXPECT_EQ(log[i].generation, i < 5 ? 1u : 2u);
  }
}

// ---- stalls and abandonment --------------------------------------------------------------------

TEST(Generation, StallAbandonsAndLetsLaterGenerationsDeliver) {
  auto rec = std::make_shared<recorder>();
  rec->close_gate();
  auto order = std::make_shared<generation_order>();
  auto a = spawn(order, 0, rec, 1);
  // a's record 0 parks in deliver; records 1 to 4 queue behind it, and b's record waits on a.
  ASSERT_EQ(submit(*a, {0, 0}), submit_outcome::queued);
  ASSERT_TRUE(rec->wait_inside(1));
  for (std::uint64_t i = 1; i < 5; ++i) ASSERT_EQ(submit(*a, {0, i}), submit_outcome::queued);
  auto b = spawn(order, 0, rec, 2);
  ASSERT_EQ(submit(*b, {1, 0}), submit_outcome::queued);

  // No progress for 300ms abandons a; the 5 returned are the parked record plus the four queued
  // ones.
  EXPECT_EQ(a->wait_delivered(300ms), 5u);
  EXPECT_TRUE(a->abandoned());
  EXPECT_FALSE(a->accepting());
  EXPECT_EQ(rec->abandon_calls.load(), 1);
  EXPECT_EQ(a->wait_delivered(std::nullopt), 0u);  // abandoned: never waited for again
  EXPECT_EQ(a->wait_delivered(0ns), 0u);
  EXPECT_EQ(rec->abandon_calls.load(), 1);
  EXPECT_EQ(submit(*a, {0, 9}), submit_outcome::refused);
  // The four records that never left a's queue come back to the caller; the parked one is not
  // among them.
  auto leftover = a->take_abandoned_queue();
  EXPECT_EQ(leftover.size(), 4u);

  // b overtakes a's stuck worker; it is held at the same gate, so open it, then check the log.
  ASSERT_TRUE(rec->wait_inside(2));
  rec->open_gate();
  b->retire();
  EXPECT_EQ(b->wait_delivered(std::nullopt), 0u);
  // Once the gate opens, a's worker finishes its parked record and exits.
  ASSERT_TRUE(eventually([&] { return !a->is_alive(); }));
  std::multiset<std::uint64_t> generations;
  for (const auto& d : rec->snapshot()) generations.insert(d.generation);
  EXPECT_EQ(generations.count(1), 1u);  // only the record that was in the sink
  EXPECT_EQ(generations.count(2), 1u);
}

TEST(Generation, AbandonedWorkerReleasesTheRestOfItsBatch) {
  auto rec = std::make_shared<recorder>();
  auto order = std::make_shared<generation_order>();
  std::atomic<int> calls{0};
  // Closing the gate from inside the first delivery parks the worker on record 0 after it has
  // taken all ten from the queue.
  rec->on_deliver = [&] {
    if (calls.fetch_add(1) == 0) rec->close_gate();  // the first record of the batch sticks
  };
  // A live predecessor holds the worker back until all ten records wait in the queue, so they
  // make one batch.
  auto before = spawn(order, 0, rec, 1);
  auto g = spawn(order, 0, rec, 2);
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_EQ(submit(*g, {0, i}), submit_outcome::queued);
  before->retire();
  EXPECT_EQ(before->wait_delivered(std::nullopt), 0u);
  ASSERT_TRUE(rec->wait_inside(1));
  // The whole batch left the queue, so qsize is 0 while all ten are still unfinished.
  EXPECT_EQ(g->qsize(), 0u);
  // A zero bound abandons the generation at once and returns the ten unfinished records.
  EXPECT_EQ(g->wait_delivered(0ns), 10u);
  rec->open_gate();
  // The worker logs only its parked record, then calls release for the other nine instead of
  // delivering them.
  ASSERT_TRUE(eventually([&] { return !g->is_alive(); }));
  EXPECT_EQ(rec->snapshot().size(), 1u);
  EXPECT_EQ(rec->released.load(), 9);
  // The batch had already left the queue, so nothing remains to hand back.
  EXPECT_TRUE(g->take_abandoned_queue().empty());
}

TEST(Generation, StallRule) {
  {
    SCOPED_TRACE("nothing pending");
    auto rec = std::make_shared<recorder>();
    auto g = spawn(std::make_shared<generation_order>(), 8, rec);
    // With nothing pending even a zero bound does not abandon; after retire the same wait joins
    // the worker.
    EXPECT_EQ(g->wait_delivered(0ns), 0u);
    EXPECT_FALSE(g->abandoned());
    g->retire();
    EXPECT_EQ(g->wait_delivered(0ns), 0u);
    EXPECT_FALSE(g->is_alive());
  }
  {
    SCOPED_TRACE("steady slow progress outlasts the stall bound");
    auto rec = std::make_shared<recorder>();
    // 25 records at 25ms each take about 625ms in all, longer than the 250ms bound, but each
    // record ends well within it, so the generation is never abandoned.
    rec->delay_ms = 25;
    auto g = spawn(std::make_shared<generation_order>(), 0, rec);
    for (std::uint64_t i = 0; i < 25; ++i) ASSERT_EQ(submit(*g, {0, i}), submit_outcome::queued);
    g->retire();
    EXPECT_EQ(g->wait_delivered(250ms), 0u);
    EXPECT_FALSE(g->abandoned());
    EXPECT_EQ(rec->snapshot().size(), 25u);
  }
  {
    SCOPED_TRACE("a bound too large for the clock means none");
    auto rec = std::make_shared<recorder>();
    rec->delay_ms = 1;
    auto g = spawn(std::make_shared<generation_order>(), 0, rec);
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_EQ(submit(*g, {0, i}), submit_outcome::queued);
    g->retire();
    // The 20 records at 1ms each are all delivered before the wait joins.
    EXPECT_EQ(g->wait_delivered(std::chrono::nanoseconds::max()), 0u);
    EXPECT_EQ(rec->snapshot().size(), 20u);
  }
}

TEST(Generation, WorkerThatCannotAttachGivesUpWithoutHangingWaiters) {
  auto rec = std::make_shared<recorder>();
  // Every attach is refused, so a's worker can never start delivering.
  rec->refuse_attach = true;
  auto order = std::make_shared<generation_order>();
  auto before = spawn(order, 8, rec, 0);  // holds the worker back until all three are queued
  auto a = spawn(order, 8, rec, 1);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(submit(*a, {0, i}), submit_outcome::queued);
  before->retire();
  // The wait does not hang: it returns 0 and a is marked abandoned, with all three records still
  // queued.
  EXPECT_EQ(a->wait_delivered(std::nullopt), 0u);
  EXPECT_TRUE(a->abandoned());
  ASSERT_TRUE(eventually([&] { return !a->is_alive(); }));
  EXPECT_EQ(a->take_abandoned_queue().size(), 3u);
  EXPECT_TRUE(rec->snapshot().empty());

  rec->refuse_attach = false;
  auto b = spawn(order, 8, rec, 2);  // not held behind the one that gave up
  ASSERT_EQ(submit(*b, {0, 7}), submit_outcome::queued);
  b->retire();
  EXPECT_EQ(b->wait_delivered(std::nullopt), 0u);
  EXPECT_EQ(seqs_of(rec->snapshot()), std::vector<std::uint64_t>{7});
}

TEST(Generation, HostRefusingToRenewStopsAfterTheBatchInHand) {
  auto rec = std::make_shared<recorder>();
  // renew returns false at its first call, so the worker gives up after the batch it already
  // holds.
  rec->renewals_left = 0;
  auto order = std::make_shared<generation_order>();
  auto before = spawn(order, 0, rec, 0);  // holds the worker back until all 200 are queued
  auto g = spawn(order, 0, rec, 1);
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_EQ(submit(*g, {0, i}), submit_outcome::queued);
  before->retire();
  EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);
  EXPECT_TRUE(g->abandoned());
  ASSERT_TRUE(eventually([&] { return !g->is_alive(); }));
  // Exactly one batch of batch_limit records was delivered; the rest stay queued for the caller,
  // and attach and detach still pair up.
  EXPECT_EQ(rec->snapshot().size(), test_generation::batch_limit);
  EXPECT_EQ(g->take_abandoned_queue().size(), 200 - test_generation::batch_limit);
  EXPECT_EQ(rec->attaches.load(), rec->detaches.load());
}

// ---- threads -----------------------------------------------------------------------------------

TEST(Generation, WaitInsideACallbackReturnsAtOnce) {
  auto rec = std::make_shared<recorder>();
  // A weak reference, so the callback can reach the generation without keeping it alive.
  std::weak_ptr<test_generation> self;
  std::atomic<int> waited{-1};
  rec->on_deliver = [&] {
    // Runs on the worker inside deliver; waiting there for its own deliveries returns 0 at once.
    if (auto g = self.lock()) waited = static_cast<int>(g->wait_delivered(std::nullopt));
  };
  auto g = spawn(std::make_shared<generation_order>(), 8, rec);
  self = g;
  ASSERT_EQ(submit(*g, {0, 0}), submit_outcome::queued);
  g->retire();
  EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);
  EXPECT_EQ(waited.load(), 0);

  // The same holds on any thread that marks itself as inside a callback.
  auto h = spawn(std::make_shared<generation_order>(), 8, rec);
  rec->on_deliver = nullptr;
  rec->close_gate();
  ASSERT_EQ(submit(*h, {0, 1}), submit_outcome::queued);
  ASSERT_TRUE(rec->wait_inside(1));
  // Marking this thread as inside a callback makes even a zero-bound wait return 0 without
  // abandoning h, though record 1 is parked.
  enter_callback();
  EXPECT_EQ(h->wait_delivered(0ns), 0u);
  exit_callback();
  EXPECT_FALSE(h->abandoned());
  rec->open_gate();
  h->retire();
  EXPECT_EQ(h->wait_delivered(std::nullopt), 0u);
}

TEST(Generation, LastReferenceDroppedOnItsOwnWorker) {
  auto rec = std::make_shared<recorder>();
  std::mutex slot_mu;
  std::shared_ptr<test_generation> slot;
  // Drops the slot's reference from the worker, under slot_mu because the test thread sets it.
  rec->on_deliver = [&] {
    std::lock_guard lk(slot_mu);
    slot.reset();
  };
  rec->close_gate();
  {
    auto g = spawn(std::make_shared<generation_order>(), 8, rec);
    {
      std::lock_guard lk(slot_mu);
      slot = g;
    }
    ASSERT_EQ(submit(*g, {0, 0}), submit_outcome::queued);
    g->retire();
  }
  // Only the slot and the worker hold it now, and the worker is held at the gate until here.
  rec->open_gate();
  // The worker drops the last reference and the generation is destroyed there, without a self-join.
  ASSERT_TRUE(eventually([&] { return rec->hooks_destroyed.load() == 1; }));
  EXPECT_EQ(rec->snapshot().size(), 1u);
}

// Several producers feed whichever generation is current while a controller keeps replacing it and
// flushers wait on every generation: each producer's records arrive in order, at most once, and
// every record queued is delivered.
TEST(Generation, ProducersFlushersAndARetiringController) {
  // Even-numbered producers block and odd ones may drop; capacity 16 and a 2ms replacement period
  // keep queues full and generations turning over.
  constexpr int producers = 4;
  constexpr std::uint64_t per_producer = 3000;
  auto rec = std::make_shared<recorder>();
  auto order = std::make_shared<generation_order>();

  std::mutex registry;  // plays the dispatcher's registry lock
  gen_ptr current;
  std::vector<gen_ptr> all;
  std::uint64_t next_tag = 0;
  // Retires the current generation and installs a new one with the next tag, all under the
  // registry lock.
  auto replace = [&] {
    std::lock_guard lk(registry);
    if (current) current->retire();
    current = spawn(order, 16, rec, ++next_tag);
    all.push_back(current);
  };
  replace();

  std::atomic<int> producing{producers};
  std::vector<std::map<submit_outcome, std::uint64_t>> outcomes(producers);
  std::vector<std::set<std::uint64_t>> queued(producers);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < per_producer; ++i) {
        gen_ptr g;
        submit_outcome out = submit_outcome::refused;
        {
          std::lock_guard lk(registry);
          // Reading current and admitting under the same lock as replace means each admission
          // comes before that generation's retire.
          g = current;
          if (g->admit()) out = submit_outcome::queued;
        }
        if (out == submit_outcome::queued) {
          test_record r{p, i};
          // Placement happens outside the lock, so a blocking producer never holds up replace.
          out = g->place(r, /*block=*/p % 2 == 0, no_detach{});
        }
        ++outcomes[p][out];
        if (out == submit_outcome::queued) queued[p].insert(i);
      }
      producing.fetch_sub(1);
    });
  }
  for (int f = 0; f < 2; ++f) {
    threads.emplace_back([&, f] {
      // Flushers loop over every generation seen so far until all producers finish; both the
      // default stall_bound and the 1h one are expected never to abandon.
      while (producing.load() > 0) {
        std::vector<gen_ptr> snapshot;
        {
          std::lock_guard lk(registry);
          snapshot = all;
        }
        // A bound no stall can reach here: the sinks never stop.
        for (auto& g : snapshot) EXPECT_EQ(g->wait_delivered(f == 0 ? stall_bound{} : stall_bound{1h}), 0u);
      }
    });
  }
  std::thread controller([&] {
    while (producing.load() > 0) {
      replace();
      std::this_thread::sleep_for(2ms);
    }
  });
  for (auto& t : threads) t.join();
  controller.join();
  {
    std::lock_guard lk(registry);
    // Retiring the last generation lets the waits below join every worker.
    current->retire();
  }
  for (auto& g : all) EXPECT_EQ(g->wait_delivered(std::nullopt), 0u);
  for (auto& g : all) EXPECT_FALSE(g->is_alive());

  std::vector<std::set<std::uint64_t>> seen(producers);
  std::vector<std::uint64_t> last(producers, 0);
  std::vector<bool> any(producers, false);
  // For each producer, each delivered seq must exceed the one before, across generations; any
  // records whether a first seq has been seen yet.
  for (const auto& d : rec->snapshot()) {
    if (any[d.producer]) {
      EXPECT_GT(d.seq, last[d.producer]) << "producer " << d.producer;
    }
    any[d.producer] = true;
    last[d.producer] = d.seq;
    seen[d.producer].insert(d.seq);
  }
  for (int p = 0; p < producers; ++p) {
    // Every record reported queued was delivered and nothing else was, so no record is lost or
    // delivered without being queued.
    EXPECT_EQ(seen[p], queued[p]) << "producer " << p;
    std::uint64_t total = 0;
    for (const auto& [outcome, n] : outcomes[p]) total += n;
    EXPECT_EQ(total, per_producer);
    EXPECT_EQ(outcomes[p][submit_outcome::refused], 0u);  // retirement happens under the registry lock
    EXPECT_EQ(outcomes[p][submit_outcome::abandoned], 0u);
    if (p % 2 == 0) {
      // Blocking producers wait for room, so they never see dropped.
      EXPECT_EQ(outcomes[p][submit_outcome::dropped], 0u);
    }
  }
  EXPECT_EQ(rec->attaches.load(), rec->detaches.load());
}

TEST(ThreadName, TruncatedToWhatLinuxKeeps) {
  std::string name;
  std::thread t([&] {
    // Linux keeps at most 15 characters of a thread name, so the name read back is
    // worker_thread_name cut to that length.
    os::name_this_thread(worker_thread_name);
    // pthread_getname_np needs room for at least 16 bytes; 64 is more than enough.
    char buf[64] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name = buf;
  });
  t.join();
  EXPECT_EQ(name, "quillframe-call");
}

TEST(CallbackDepth, NestsAndNeverGoesBelowZero) {
  std::thread t([] {
    EXPECT_FALSE(in_callback());
    // An exit at depth 0 leaves the depth at 0.
    exit_callback();
    EXPECT_EQ(callback_depth(), 0u);
    // Two enters need two exits before in_callback turns false.
    enter_callback();
    enter_callback();
    exit_callback();
    EXPECT_TRUE(in_callback());
    exit_callback();
    EXPECT_FALSE(in_callback());
  });
  // The depth is kept per thread: this thread's enter is not seen by t, which starts at 0.
  enter_callback();
  t.join();  // another thread's marker is its own
  EXPECT_TRUE(in_callback());
  exit_callback();
}

}  // namespace
}  // namespace qf::dispatch
