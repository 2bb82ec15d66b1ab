#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/queue/spare_pool.h"
#include "core/queue/worker_handle.h"
#include "support/eventually.h"

namespace {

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
