#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/queue/consumer_wake.h"
#include "core/queue/segment_queue.h"
#include "core/queue/spare_pool.h"
#include "core/queue/worker_handle.h"
#include "support/eventually.h"

namespace {

using qf::claim_outcome;
using qf::consumer_wake;
using qf::segment_queue;
using qf::spare_pool;
using qf::worker_handle;
using qf::test::eventually;

std::string item(char tag) { return std::string(1, tag); }

// What is kept and what is refused, in order: each row offers one item of `bytes`.
TEST(SparePool, KeepsWithinItsBounds) {
  struct offer {
    char tag;
    std::size_t bytes;
    bool kept;
  };
  spare_pool<std::string> pool({.count = 2, .bytes = 1000, .big_bytes = 300});
  const offer offers[] = {
      {'a', 0, false},    // not worth keeping
      {'b', 100, true},   //
      {'c', 100, true},   //
      {'d', 100, false},  // two ordinary ones already
      {'E', 400, true},   // big ones are counted apart
      {'F', 500, false},  // over the bytes bound (200 + 400 kept)
      {'G', 350, true},   // exactly at it
  };
  for (const offer& o : offers) {
    std::string s = item(o.tag);
    EXPECT_EQ(pool.keep(s, o.bytes), o.kept) << o.tag;
    EXPECT_EQ(s.empty(), o.kept) << o.tag;  // moved from only when kept
  }
  EXPECT_EQ(pool.bytes(), 950u);

  // Big ones go only to a producer that asks for one; the latest kept comes back first.
  std::string s;
  ASSERT_TRUE(pool.take(s, false));
  EXPECT_EQ(s, "c");
  ASSERT_TRUE(pool.take(s, true));
  EXPECT_EQ(s, "G");
  ASSERT_TRUE(pool.take(s, true));
  EXPECT_EQ(s, "E");
  ASSERT_TRUE(pool.take(s, true));  // no big one left: an ordinary one
  EXPECT_EQ(s, "b");
  s = "kept as it was";
  EXPECT_FALSE(pool.take(s, true));
  EXPECT_EQ(s, "kept as it was");
  EXPECT_EQ(pool.bytes(), 0u);
}

// A pool of items small by construction counts them only: no byte bound, no big ones apart.
TEST(SparePool, AnUnweighedPoolCountsItsItemsOnly) {
  spare_pool<std::string, false> pool({.count = 2});
  std::string s = item('a');
  EXPECT_FALSE(pool.keep(s, 0));  // not worth keeping, even so
  EXPECT_EQ(s, "a");
  for (const char tag : {'b', 'c'}) {
    s = item(tag);
    EXPECT_TRUE(pool.keep(s, std::size_t{1} << 40));
  }
  s = item('d');
  EXPECT_FALSE(pool.keep(s, 1));
  EXPECT_EQ(s, "d");
  ASSERT_TRUE(pool.take(s, true));
  EXPECT_EQ(s, "c");
  ASSERT_TRUE(pool.take(s));
  EXPECT_EQ(s, "b");
  EXPECT_FALSE(pool.take(s));
}

// Whether the pool holds anything, as producers read it without the lock, through keeps, takes
// and trims, big items included.
TEST(SparePool, TellsWhetherItHoldsAnything) {
  spare_pool<std::string> pool({.count = 4, .big_bytes = 1000});
  EXPECT_FALSE(pool.any_kept());
  std::string s = item('s');
  ASSERT_TRUE(pool.keep(s, 100));
  s = item('B');
  ASSERT_TRUE(pool.keep(s, 2000));
  EXPECT_TRUE(pool.any_kept());
  ASSERT_TRUE(pool.take(s));
  EXPECT_TRUE(pool.any_kept());  // the big one
  ASSERT_TRUE(pool.take(s, true));
  EXPECT_FALSE(pool.any_kept());
  s = item('s');
  ASSERT_TRUE(pool.keep(s, 100));
  pool.trim();
  EXPECT_TRUE(pool.any_kept());  // one was taken since the last trim
  pool.trim();
  EXPECT_FALSE(pool.any_kept());  // none since
}

TEST(SparePool, TrimsToTheDemandSinceTheLastTrim) {
  spare_pool<std::string> pool({.count = 100, .bytes = 1 << 20, .big_bytes = 1000, .kept_idle = 2});
  const auto fill = [&](int small, int big) {
    for (int i = 0; i < small; ++i) {
      std::string s = item('s');
      ASSERT_TRUE(pool.keep(s, 100));
    }
    for (int i = 0; i < big; ++i) {
      std::string s = item('B');
      ASSERT_TRUE(pool.keep(s, 2000));
    }
  };
  fill(10, 3);
  std::string s;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.take(s));
  pool.note_big();
  pool.trim();  // 5 ordinary ones were taken, one big item came
  EXPECT_EQ(pool.size(), 5u + 1u);
  EXPECT_EQ(pool.bytes(), 5u * 100 + 2000);
  pool.trim();  // no demand since: the ordinary floor, no big one
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.bytes(), 200u);
}

// Takes every item queued now, in order (waiting out items still on their way in).
template <class T>
std::vector<T> drain(segment_queue<T>& q) {
  std::vector<T> out;
  while (q.pending()) {
    if (T* item = q.front()) {
      out.push_back(std::move(*item));
      q.pop();
    }
  }
  return out;
}

// Producers racing each other and the consumer, across many segments and with the consumer
// recycling them: every accepted item arrives once, each producer's in its own order, and a bounded
// queue never holds more than its bound.
TEST(SegmentQueue, ManyProducersOneConsumer) {
  constexpr int producers = 4;
  constexpr int per_producer = 20000;
  for (const std::uint64_t maxsize : {0u, 1u, 100u}) {
    SCOPED_TRACE(maxsize);
    segment_queue<std::uint64_t> q(maxsize);
    std::atomic<int> running{producers};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < per_producer; ++i) {
          std::uint64_t item = std::uint64_t(p) << 32 | std::uint64_t(i);
          if (q.push(item) != claim_outcome::accepted) ++refused;
        }
        --running;
      });
    }
    std::vector<std::int64_t> last(producers, -1);
    std::uint64_t taken = 0;
    bool over_bound = false, out_of_order = false;
    while (running.load() != 0 || q.pending()) {
      if (maxsize != 0 && q.depth() > maxsize) over_bound = true;
      std::uint64_t* item = q.front();
      if (item == nullptr) continue;
      const auto p = static_cast<int>(*item >> 32);
      const auto i = static_cast<std::int64_t>(*item & 0xffffffffu);
      if (i <= last[p]) out_of_order = true;
      last[p] = i;
      q.pop();
      ++taken;
    }
    EXPECT_FALSE(over_bound);
    EXPECT_FALSE(out_of_order);
    EXPECT_EQ(taken + refused.load(), std::uint64_t(producers) * per_producer);
    if (maxsize == 0) {
      EXPECT_EQ(refused.load(), 0u);
    }
    EXPECT_EQ(q.depth(), 0u);
  }
}

// Closed wins over full, except for a producer admitted before the close; a reserved slot is the
// reserving producer's alone, and reservations count against the bound.
TEST(SegmentQueue, FullClosedAndReservedSlots) {
  segment_queue<std::string> q(3);
  for (const char* s : {"a", "b", "c"}) {
    std::string item = s;
    ASSERT_EQ(q.push(item), claim_outcome::accepted);
    EXPECT_TRUE(item.empty());
  }
  std::string item = "d";
  EXPECT_EQ(q.push(item), claim_outcome::full);
  EXPECT_EQ(item, "d");         // left as it was
  EXPECT_EQ(q.reserve(2), 0u);  // no room to promise
  EXPECT_EQ(q.push(item, qf::claimant::reserved), claim_outcome::full);

  ASSERT_NE(q.front(), nullptr);
  q.pop();
  q.pop();  // two free slots
  EXPECT_EQ(q.reserve(5), 2u);
  EXPECT_EQ(q.reserved(), 2u);
  EXPECT_EQ(q.push(item), claim_outcome::full);  // not for a producer that did not wait
  EXPECT_EQ(q.push(item, qf::claimant::reserved), claim_outcome::accepted);
  EXPECT_EQ(q.reserved(), 1u);
  q.release_reserved_beyond(0);  // its producer gave up
  item = "e";
  EXPECT_EQ(q.push(item), claim_outcome::accepted);
  EXPECT_EQ(q.depth(), 3u);

  q.close();
  item = "f";
  EXPECT_EQ(q.push(item), claim_outcome::closed);
  EXPECT_EQ(q.push(item, qf::claimant::reserved), claim_outcome::closed);
  EXPECT_EQ(item, "f");
  EXPECT_EQ(drain(q), (std::vector<std::string>{"c", "d", "e"}));
  // A producer its owner admitted before the close still places its item, within the bound.
  EXPECT_EQ(q.push(item, qf::claimant::admitted), claim_outcome::accepted);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"f"}));
}

// An item whose move into its slot waits for a gate: its producer has claimed a position and not
// yet published it, as one preempted between the two steps.
struct gated {
  std::atomic<bool>* gate = nullptr;
  int value = 0;
  gated() = default;
  gated(std::atomic<bool>* g, int v) : gate(g), value(v) {}
  gated& operator=(gated&& other) noexcept {
    if (other.gate != nullptr)
      while (!other.gate->load()) std::this_thread::yield();
    value = other.value;
    gate = nullptr;
    return *this;
  }
};

// Later producers go past one stuck between its claim and its store; the consumer waits for it, so
// the order is the claims' order.
TEST(SegmentQueue, AProducerBetweenClaimAndStoreHoldsTheConsumerNotTheProducers) {
  segment_queue<gated> q(0);
  std::atomic<bool> gate{false};
  std::jthread stuck([&] {
    gated item(&gate, 1);
    EXPECT_EQ(q.push(item), claim_outcome::accepted);
  });
  ASSERT_TRUE(eventually([&] { return q.pending(); }));
  for (int v = 2; v < 200; ++v) {  // across segment ends, while the first slot is unpublished
    gated item(nullptr, v);
    ASSERT_EQ(q.push(item), claim_outcome::accepted);
  }
  EXPECT_EQ(q.front(), nullptr);
  EXPECT_EQ(q.depth(), 199u);
  gate = true;
  stuck.join();
  int expected = 1;
  while (q.pending()) {
    gated* item = q.front();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->value, expected++);
    q.pop();
  }
  EXPECT_EQ(expected, 200);
}

// Producers racing a close: every push before it is consumed, none after it.
TEST(SegmentQueue, CloseWhileProducersRace) {
  segment_queue<std::uint64_t> q(64);
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<bool> consuming{true};
  std::uint64_t taken = 0;
  std::jthread consumer([&] {
    while (consuming.load() || q.pending()) {
      if (q.front() != nullptr) {
        q.pop();
        ++taken;
      }
    }
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        for (std::uint64_t i = 0;; ++i) {
          const claim_outcome o = q.push(i);
          if (o == claim_outcome::closed) return;
          if (o == claim_outcome::accepted) ++accepted;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.close();
  }
  consuming = false;
  consumer.join();
  EXPECT_EQ(taken, accepted.load());
  EXPECT_GT(taken, 0u);
}

// Segments run out and come back: a queue filled far past one segment, drained, and filled again
// keeps its order, and what is left at destruction is destroyed with it (the leak checks see it).
TEST(SegmentQueue, SegmentsGrowAndAreRecycled) {
  segment_queue<std::string> q(0);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
      std::string item = std::string(40, 'x') + std::to_string(round * 1000 + i);  // heap-allocated
      expected.push_back(item);
      ASSERT_EQ(q.push(item), claim_outcome::accepted);
    }
    EXPECT_EQ(q.depth(), 1000u);
    EXPECT_EQ(drain(q), expected);
  }
  for (int i = 0; i < 100; ++i) {
    std::string item(40, 'y');
    q.push(item);
  }
}

// A producer that read the consumer's announcement of one sleep may signal a later sleep, with
// nothing queued. That signal must not use up the next producer's: the consumer announces again.
TEST(ConsumerWake, AStaleSignalLosesNoLaterWakeUp) {
  consumer_wake wake;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> queued{false};
  std::atomic<int> looks{0};
  std::thread consumer([&] {
    std::unique_lock lk(mu);
    wake.sleep(lk, cv, [&] {
      ++looks;
      return queued.load();
    });
  });
  ASSERT_TRUE(eventually([&] { return looks >= 1; }));
  wake.after_publish(mu, cv);                           // the stale producer's signal: nothing is queued
  ASSERT_TRUE(eventually([&] { return looks >= 3; }));  // woken, looked, announced and looked again
  queued = true;
  wake.after_publish(mu, cv);
  const bool woke = eventually([&] {
    std::lock_guard lk(mu);
    return looks >= 4;
  });
  if (!woke) {  // let the test end rather than hang on the join
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  consumer.join();
  EXPECT_TRUE(woke);
}

TEST(WorkerHandle, JoinWaitsForTheWorker) {
  worker_handle h;
  std::atomic<bool> done{false};
  h.start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = true;
  });
  EXPECT_TRUE(h.held());
  h.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(h.held());
  h.join();  // idempotent
}

TEST(WorkerHandle, LetGoLeavesAStuckWorkerRunning) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    worker_handle h;
    h.start([release, finished] {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished->store(true);
    });
    h.let_go();
    EXPECT_FALSE(h.held());
  }  // destroying a handle that let its worker go waits for nothing
  EXPECT_FALSE(finished->load());
  release->store(true);
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

// The owner's last reference can drop on the worker itself: the handle then detaches.
TEST(WorkerHandle, DestroyedOnItsOwnWorker) {
  struct owner {
    worker_handle worker;
  };
  auto o = std::make_shared<owner>();
  std::atomic<bool> go{false}, ended{false};
  o->worker.start([o, &go, &ended]() mutable {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    o.reset();  // the last reference: the handle is destroyed here, on this thread
    ended = true;
  });
  o.reset();
  go = true;
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

}  // namespace
