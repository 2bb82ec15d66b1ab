/*
 * Tests fork_snapshot, which holds the most recently published registry snapshot. publish hands
 * back the previous snapshot so the caller decides when it is freed. in_child gives a non-owning
 * pointer to the current one. The second test reads that pointer in a forked child while a lock
 * held by the parent stays locked.
 */
#include "core/dispatch/fork_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "support/child_process.h"
#include "support/eventually.h"

namespace qf::dispatch {
namespace {

using fn = std::shared_ptr<int>;
using snapshot = registry_snapshot<fn>;

// Builds one configured entry with token -1 and runtime entries with tokens 1 to next_token - 1.
// Each has min level 10 and a callback value equal to its token, and there is a single finalizer
// holding 99.
std::shared_ptr<snapshot> make_snapshot(std::int64_t next_token) {
  auto s = std::make_shared<snapshot>();
  s->configured.push_back({std::make_shared<int>(-1), -1, 0, {}});
  for (std::int64_t t = 1; t < next_token; ++t) s->runtime.push_back({std::make_shared<int>(int(t)), t, 10, {}});
  s->finalizers.push_back(std::make_shared<int>(99));
  s->next_token = next_token;
  s->maxsize = 16;
  return s;
}

TEST(ForkSnapshot, PublishedAndReadBack) {
  fork_snapshot<fn> fs;
  EXPECT_EQ(fs.current(), nullptr);
  EXPECT_EQ(fs.in_child(), nullptr);

  std::shared_ptr<const snapshot> first = make_snapshot(2);
  std::weak_ptr<const snapshot> first_alive = first;
  EXPECT_EQ(fs.publish(first), nullptr);
  EXPECT_EQ(fs.current(), first);
  EXPECT_EQ(fs.in_child().get(), first.get());
  EXPECT_EQ(fs.in_child().use_count(), 0) << "the child's view must not own the snapshot";

  std::shared_ptr<const snapshot> second = make_snapshot(3);
  first.reset();
  std::shared_ptr<const snapshot> previous = fs.publish(second);
  // The previous one lives as long as the caller keeps it, so it is freed after the lock.
  EXPECT_FALSE(first_alive.expired());
  EXPECT_EQ(previous.get(), first_alive.lock().get());
  EXPECT_EQ(fs.current(), second);
  EXPECT_EQ(fs.in_child().get(), second.get());
  previous.reset();
  EXPECT_TRUE(first_alive.expired()) << "publish kept a copy of the previous snapshot";
}

// The child reads the snapshot while the lock that guards it in the parent stays held for good.
TEST(ForkSnapshot, ReadInForkedChild) {
  fork_snapshot<fn> fs;
  std::mutex registry_lock;
  std::shared_ptr<const snapshot> previous;
  {
    std::lock_guard lk(registry_lock);
    previous = fs.publish(make_snapshot(3));
  }
  // The lock is held across the fork, so the child inherits it locked and must read the snapshot
  // without it.
  std::unique_lock held(registry_lock);
  const pid_t pid = test::fork_child([&] {
    const std::shared_ptr<const snapshot> s = fs.in_child();
    // Each failed check returns its own exit code, so the parent's result shows which one failed.
    if (!s) return 1;
    if (s->configured.size() != 1 || s->configured[0].token != -1) return 2;
    if (s->runtime.size() != 2 || s->runtime[0].token != 1 || s->runtime[1].token != 2) return 3;
    if (s->runtime[1].min_level != 10 || *s->runtime[1].callback != 2) return 4;
    if (s->finalizers.size() != 1 || *s->finalizers[0] != 99) return 5;
    if (s->next_token != 3 || s->maxsize != 16) return 6;
    return 0;
  });
  held.unlock();
  ASSERT_GT(pid, 0);
  // The child must exit with 0 within the test's patience.
  EXPECT_EQ(test::wait_child(pid, std::chrono::duration_cast<std::chrono::seconds>(test::patience)), 0);
}

}  // namespace
}  // namespace qf::dispatch
