#include "core/writer/line_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <new>
#include <thread>

#include "core/writer/sinks.h"
#include "support/eventually.h"
#include "support/recording_sink.h"

// The sanitizers bring their own operator new; the out-of-memory test runs without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QF_OWN_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QF_OWN_OPERATOR_NEW 0
#endif
#endif
#ifndef QF_OWN_OPERATOR_NEW
#define QF_OWN_OPERATOR_NEW 1
#endif

// Every allocation on a thread fails while its flag is set: the worker's out-of-memory paths.
constinit thread_local bool out_of_memory = false;

#if QF_OWN_OPERATOR_NEW
void* operator new(std::size_t n) {
  if (out_of_memory) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC pairs inlined std::allocator code with these and warns that free does not match new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::recording_sink;
using test::recording_state;

constexpr auto test_bound = 30s;  // a hang fails the test instead of stalling the run

struct fixture {
  std::shared_ptr<recording_state> state = std::make_shared<recording_state>();
  std::unique_ptr<line_writer> writer;

  explicit fixture(std::uint64_t maxsize, bool paused = false) {
    auto w =
        line_writer::start(maxsize, paused, std::make_unique<recording_sink>(state), std::make_shared<message_store>());
    EXPECT_TRUE(w.has_value());
    writer = std::move(*w);
  }
  // Lets a stuck worker finish so no thread outlives the test blocked in our sink.
  ~fixture() {
    state->open_gate();
    writer.reset();
  }
};

// Runs `f` on another thread and fails if it does not finish within the test bound.
template <class F>
auto bounded(F&& f) {
  auto fut = std::async(std::launch::async, std::forward<F>(f));
  EXPECT_EQ(fut.wait_for(test_bound), std::future_status::ready);
  return fut.get();
}

// Waits (bounded) until the worker has written `n` lines, without asking it to flush.
bool written_without_flush(line_writer& writer, std::uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + test_bound;
  while (writer.metrics().written < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// The worker is signalled only when it sleeps or the queue grows deep, and lingers in between:
// whichever state a line finds it in, the line is written without a flush.
TEST(LineWriter, LinesReachTheSinkWithoutFlushInEveryWorkerState) {
  fixture f(0);
  line_writer& writer = *f.writer;
  ASSERT_EQ(writer.try_enqueue("first\n"), enqueue_outcome::accepted);  // worker asleep
  ASSERT_TRUE(written_without_flush(writer, 1));
  ASSERT_EQ(writer.try_enqueue("second\n"), enqueue_outcome::accepted);  // worker most likely lingering
  ASSERT_TRUE(written_without_flush(writer, 2));
  std::this_thread::sleep_for(5ms);  // past the linger: asleep again
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(writer.try_enqueue("burst\n"), enqueue_outcome::accepted);
  ASSERT_TRUE(written_without_flush(writer, 1002));
  EXPECT_EQ(writer.flush(std::nullopt), 0u);
}

TEST(LineWriter, WritesFlushesAndCounts) {
  auto store = std::make_shared<message_store>();
  auto w = line_writer::start(4, false, std::make_unique<memory_sink>(store), store);
  ASSERT_TRUE(w.has_value());
  line_writer& writer = **w;
  EXPECT_EQ(writer.try_enqueue("one\n"), enqueue_outcome::accepted);
  EXPECT_EQ(writer.flush(std::nullopt), 0u);
  EXPECT_EQ(writer.messages(), std::vector<std::string>{"one\n"});
  writer_metrics m = writer.metrics();
  EXPECT_EQ(m.enqueued, 1u);
  EXPECT_EQ(m.dequeued, 1u);
  EXPECT_EQ(m.written, 1u);
  EXPECT_EQ(m.dropped, 0u);
  EXPECT_EQ(m.sink_errors, 0u);
  EXPECT_EQ(m.depth, 0u);
  EXPECT_EQ(m.maxsize, 4u);
  EXPECT_EQ(m.in_flight, 0u);
  EXPECT_FALSE(m.closed);
  EXPECT_FALSE(m.worker_done);
  EXPECT_FALSE(m.paused);
  EXPECT_EQ(writer.maxsize(), 4u);
}

TEST(LineWriter, AdmissionOutcomes) {
  struct step {
    const char* name;
    std::uint64_t maxsize;
    int lines;
    int accepted;
  };
  const step steps[] = {
      {"unbounded never full", 0, 1000, 1000},
      {"maxsize 1", 1, 3, 1},
      {"maxsize 5", 5, 8, 5},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    fixture f(s.maxsize, /*paused=*/true);
    int accepted = 0;
    for (int i = 0; i < s.lines; ++i) accepted += f.writer->try_enqueue("x\n") == enqueue_outcome::accepted;
    EXPECT_EQ(accepted, s.accepted);
    writer_metrics m = f.writer->metrics();
    EXPECT_EQ(m.depth, std::uint64_t(s.accepted));
    EXPECT_EQ(m.dropped, std::uint64_t(s.lines - s.accepted));
    EXPECT_TRUE(m.paused);
    // offer and a blocking-mode enqueue on a full queue count nothing; non-blocking counts a drop.
    if (s.accepted < s.lines) {
      EXPECT_EQ(f.writer->offer("y\n"), std::optional<std::string>("y\n"));
      EXPECT_EQ(f.writer->enqueue("z\n", when_full::drop), enqueue_outcome::full);
      EXPECT_EQ(f.writer->metrics().dropped, m.dropped + 1);
    }
    // Closing drains a paused writer completely.
    EXPECT_EQ(bounded([&] { return f.writer->close(std::nullopt); }), 0u);
    EXPECT_EQ(f.state->snapshot().size(), std::size_t(s.accepted));
    EXPECT_EQ(f.writer->metrics().written, std::uint64_t(s.accepted));
  }
}

// The worker takes the whole queue at once, yet every snapshot counts per line: the line inside
// the sink is dequeued and in flight, the rest of its batch is still depth and still counts
// against maxsize.
TEST(LineWriter, ABatchInsideTheSinkCountsPerLine) {
  fixture f(4);
  f.state->close_gate();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(f.writer->try_enqueue("x\n"), enqueue_outcome::accepted);
  ASSERT_TRUE(f.state->wait_for_blocked_write());
  writer_metrics m = f.writer->metrics();
  EXPECT_EQ(m.dequeued, 1u);
  EXPECT_EQ(m.in_flight, 1u);
  EXPECT_EQ(m.depth, 3u);
  EXPECT_EQ(m.written, 0u);
  EXPECT_EQ(f.writer->try_enqueue("y\n"), enqueue_outcome::accepted);  // one line has left the queue
  EXPECT_EQ(f.writer->try_enqueue("z\n"), enqueue_outcome::full);
  m = f.writer->metrics();
  EXPECT_EQ(m.depth, 4u);
  EXPECT_EQ(m.enqueued, 5u);
  EXPECT_EQ(m.dropped, 1u);
  f.state->open_gate();
  EXPECT_EQ(bounded([&] { return f.writer->flush(std::nullopt); }), 0u);
  m = f.writer->metrics();
  EXPECT_EQ(m.dequeued, 5u);
  EXPECT_EQ(m.written, 5u);
  EXPECT_EQ(m.depth, 0u);
  EXPECT_EQ(m.in_flight, 0u);
  EXPECT_EQ(f.state->snapshot(), (std::vector<std::string>{"x\n", "x\n", "x\n", "x\n", "y\n"}));
}

// A producer that hands over its buffer gets an emptied one back once lines have been written, so
// rendering the next line into it needs no allocation.
TEST(LineWriter, HandOverReturnsWrittenBuffers) {
  auto w = line_writer::start(0, false, std::make_unique<null_sink>(), nullptr);
  ASSERT_TRUE(w.has_value());
  line_writer& writer = **w;
  std::string line(200, 'x');
  ASSERT_EQ(writer.hand_over(line, when_full::wait), enqueue_outcome::accepted);
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(bounded([&] { return writer.flush(std::nullopt); }), 0u);
  line.assign(100, 'y');
  ASSERT_EQ(writer.hand_over(line, when_full::wait), enqueue_outcome::accepted);
  EXPECT_TRUE(line.empty());
  EXPECT_GE(line.capacity(), 200u);  // the first line's buffer
  EXPECT_EQ(bounded([&] { return writer.close(std::nullopt); }), 0u);
  EXPECT_EQ(writer.metrics().written, 2u);
}

// Reads lines without taking them, so their buffers go back to the pool, and holds the worker
// inside every write while the state's gate is closed.
class reading_sink final : public sink {
 public:
  explicit reading_sink(std::shared_ptr<recording_state> state) : state_(std::move(state)) {}
  using sink::write;
  result<void> write(std::string&) override {
    std::unique_lock lk(state_->mu);
    ++state_->waiting_in_write;
    state_->changed.notify_all();
    state_->changed.wait(lk, [&] { return !state_->gate_closed; });
    --state_->waiting_in_write;
    return {};
  }
  result<void> flush() override { return {}; }

 private:
  std::shared_ptr<recording_state> state_;
};

// Buffers over the small-buffer limit come back, as many as the pool's byte bound holds, to
// producers whose buffer was big, never to the others. Each case writes a batch
// of lines in buffers of the given capacities (a big buffer holding a line as big), then holds the worker in a later
// write so the pool stays put while producers hand over lines and take what it returns.
TEST(LineWriter, BigBuffersComeBackToBigLines) {
  constexpr std::size_t KiB = 1024, MiB = 1024 * KiB, none = 16 * KiB;  // at most a small spare
  enum class probe : std::uint8_t { small, big };
  struct back {
    probe from;
    std::size_t at_least, at_most;
  };
  struct test_case {
    const char* name;
    std::vector<std::size_t> written;
    std::vector<back> expected;
  };
  const std::vector<test_case> cases = {
      {"a big line gets the big buffer back", {200 * KiB}, {{probe::big, 200 * KiB, SIZE_MAX}}},
      {"a small line never takes it",
       {200 * KiB, 1 * KiB},
       {{probe::small, 1 * KiB, none}, {probe::small, 0, none}, {probe::big, 200 * KiB, SIZE_MAX}}},
      {"a big line without a big spare takes a small one", {1 * KiB}, {{probe::big, 1 * KiB, none}}},
      {"as many as the byte bound holds",
       {1 * MiB, 1 * MiB, 1 * MiB, 1 * MiB, 1 * MiB},
       {{probe::big, 1 * MiB, SIZE_MAX},
        {probe::big, 1 * MiB, SIZE_MAX},
        {probe::big, 1 * MiB, SIZE_MAX},
        {probe::big, 1 * MiB, SIZE_MAX},
        {probe::big, 0, none}}},
      {"with the small ones",
       {16 * KiB, 3 * MiB, 1 * MiB},
       {{probe::small, 16 * KiB, none}, {probe::big, 3 * MiB, SIZE_MAX}, {probe::big, 0, none}}},
      {"never one over the byte bound", {5 * MiB}, {{probe::big, 0, none}}},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<recording_state>();
    auto w = line_writer::start(0, /*paused=*/true, std::make_unique<reading_sink>(state), nullptr);
    ASSERT_TRUE(w.has_value());
    line_writer& writer = **w;
    for (const std::size_t capacity : c.written) {
      std::string line;
      line.reserve(capacity);
      line.assign(capacity > none ? capacity - 1 : 1, 'x').push_back('\n');
      ASSERT_EQ(writer.try_enqueue(std::move(line)), enqueue_outcome::accepted);
    }
    writer.resume();
    ASSERT_EQ(bounded([&] { return writer.flush(std::nullopt); }), 0u);
    // The worker recycles a batch before it takes the next one, and holds there.
    state->close_gate();
    ASSERT_EQ(writer.try_enqueue("hold\n"), enqueue_outcome::accepted);
    ASSERT_TRUE(state->wait_for_blocked_write());
    for (const back& b : c.expected) {
      std::string line;
      line.reserve(b.from == probe::big ? 20 * KiB : 100);
      line.assign("probe\n");
      ASSERT_EQ(writer.hand_over(line, when_full::wait), enqueue_outcome::accepted);
      EXPECT_TRUE(line.empty());
      EXPECT_GE(line.capacity(), b.at_least);
      EXPECT_LE(line.capacity(), b.at_most);
    }
    state->open_gate();
    EXPECT_EQ(bounded([&] { return writer.close(test_bound); }), 0u);
  }
}

TEST(LineWriter, ClosedWinsOverFullAndCountsNothing) {
  fixture f(1);
  f.state->close_gate();
  ASSERT_EQ(f.writer->try_enqueue("a\n"), enqueue_outcome::accepted);
  ASSERT_TRUE(f.state->wait_for_blocked_write());
  ASSERT_EQ(f.writer->try_enqueue("b\n"), enqueue_outcome::accepted);  // queue now full
  auto closing = std::async(std::launch::async, [&] { return f.writer->close(std::nullopt); });
  // Closed is visible before the worker drains; poll metrics (bounded) for it.
  for (int i = 0; i < 10000 && !f.writer->metrics().closed; ++i) std::this_thread::sleep_for(1ms);
  writer_metrics before = f.writer->metrics();
  ASSERT_TRUE(before.closed);
  EXPECT_EQ(before.depth, 1u);
  EXPECT_EQ(f.writer->try_enqueue("c\n"), enqueue_outcome::closed);
  EXPECT_EQ(f.writer->offer("c\n"), std::optional<std::string>("c\n"));
  EXPECT_EQ(f.writer->enqueue("c\n", when_full::wait), enqueue_outcome::closed);
  writer_metrics after = f.writer->metrics();
  EXPECT_EQ(after.enqueued, before.enqueued);
  EXPECT_EQ(after.dropped, before.dropped);
  f.state->open_gate();
  ASSERT_EQ(closing.wait_for(test_bound), std::future_status::ready);
  EXPECT_EQ(closing.get(), 0u);
  EXPECT_EQ(f.state->snapshot(), (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(f.writer->close(std::nullopt), 0u);  // idempotent
  EXPECT_TRUE(f.writer->metrics().worker_done);
}

TEST(LineWriter, FlushWithNothingPendingReturnsAtOnce) {
  fixture f(0);
  EXPECT_EQ(f.writer->flush(0ns), 0u);
  ASSERT_EQ(f.writer->try_enqueue("a\n"), enqueue_outcome::accepted);
  EXPECT_EQ(bounded([&] { return f.writer->flush(std::nullopt); }), 0u);
  EXPECT_EQ(f.writer->flush(0ns), 0u);
  EXPECT_EQ(f.writer->close(std::nullopt), 0u);
  EXPECT_EQ(f.writer->flush(0ns), 0u);
  EXPECT_EQ(f.writer->flush(std::nullopt), 0u);
}

TEST(LineWriter, FlushesWhenQueueRunsDryNotPerLine) {
  fixture f(0, /*paused=*/true);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(f.writer->try_enqueue("x\n"), enqueue_outcome::accepted);
  f.writer->resume();
  EXPECT_EQ(bounded([&] { return f.writer->flush(std::nullopt); }), 0u);
  std::lock_guard lk(f.state->mu);
  EXPECT_EQ(f.state->writes, 50u);
  EXPECT_EQ(f.state->flushes, 1u);
}

TEST(LineWriter, StallAbandonsAPausedWriter) {
  fixture f(0, /*paused=*/true);
  for (int i = 0; i < 3; ++i) f.writer->try_enqueue("x\n");
  EXPECT_EQ(bounded([&] { return f.writer->flush(50ms); }), 3u);
  writer_metrics m = f.writer->metrics();
  EXPECT_TRUE(m.closed);
  EXPECT_TRUE(m.worker_done);
  EXPECT_EQ(f.writer->try_enqueue("y\n"), enqueue_outcome::closed);
  EXPECT_EQ(f.writer->enqueue("y\n", when_full::wait), enqueue_outcome::closed);
  EXPECT_EQ(f.writer->flush(std::nullopt), 0u);
  EXPECT_EQ(f.writer->close(std::nullopt), 0u);
}

TEST(LineWriter, StuckSinkIsAbandonedByFlushOrClose) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "flush");
    fixture f(0);
    f.state->close_gate();
    f.writer->try_enqueue("a\n");
    ASSERT_TRUE(f.state->wait_for_blocked_write());
    f.writer->try_enqueue("b\n");
    auto stall = 0ns;  // zero is legal: abandon on the first check
    std::uint64_t pending = bounded([&] { return by_close ? f.writer->close(stall) : f.writer->flush(stall); });
    EXPECT_EQ(pending, 2u);  // the line stuck in the sink and the queued one
    EXPECT_EQ(f.writer->close(std::nullopt), 0u);
    EXPECT_EQ(f.writer->try_enqueue("c\n"), enqueue_outcome::closed);
    // If the stuck call ever returns, the leaked worker finishes its queue and exits.
    f.state->open_gate();
    for (int i = 0; i < 10000 && f.writer->metrics().written < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(f.writer->metrics().written, 2u);
  }
}

TEST(LineWriter, SlowButMovingSinkIsNeverAbandoned) {
  fixture f(0);
  f.state->delay = 20ms;  // set before any write: the worker reads it under the state's mutex
  for (int i = 0; i < 25; ++i) f.writer->try_enqueue("x\n");
  // 25 lines take about half a second, far longer than the bound on time without progress.
  EXPECT_EQ(bounded([&] { return f.writer->close(200ms); }), 0u);
  EXPECT_EQ(f.writer->metrics().written, 25u);
}

TEST(LineWriter, CloseReleasesBlockedProducers) {
  fixture f(1);
  f.state->close_gate();
  f.writer->try_enqueue("a\n");
  ASSERT_TRUE(f.state->wait_for_blocked_write());
  f.writer->try_enqueue("b\n");
  std::vector<std::future<enqueue_outcome>> producers;
  for (int i = 0; i < 4; ++i)
    producers.push_back(std::async(std::launch::async, [&] { return f.writer->enqueue_blocking("p\n"); }));
  // A stall bound of zero abandons the stuck writer; the blocked producers must come back Closed.
  EXPECT_EQ(f.writer->close(0ns), 2u);
  for (auto& p : producers) {
    ASSERT_EQ(p.wait_for(test_bound), std::future_status::ready);
    EXPECT_EQ(p.get(), enqueue_outcome::closed);
  }
}

// A blocked producer gets the next slot that frees, even while another thread keeps offering lines
// that would take it: the slot is reserved for the producer the worker wakes.
TEST(LineWriter, ABlockedProducerTakesTheNextFreeSlot) {
  fixture f(8);
  f.state->delay = 20ms;  // far longer than waking a thread takes, even on a loaded machine
  while (f.writer->try_enqueue("fill\n") == enqueue_outcome::accepted) {
  }
  std::atomic<bool> competing{true};
  auto competitor = std::async(std::launch::async, [&] {
    // Every 100 us: far more often than a slot frees, without keeping the state mutex to itself.
    while (competing.load()) {
      f.writer->try_enqueue("other\n");
      std::this_thread::sleep_for(100us);
    }
  });
  const std::uint64_t before = f.writer->metrics().dequeued;
  const auto [outcome, after] = bounded([&] {
    const enqueue_outcome o = f.writer->enqueue_blocking("mine\n");
    return std::pair(o, f.writer->metrics().dequeued);
  });
  competing = false;
  competitor.wait();
  EXPECT_EQ(outcome, enqueue_outcome::accepted);
  EXPECT_LE(after - before, 3u) << "lines taken by the worker while the producer waited";
}

// Runs out of memory on the worker from the line "oom on\n" to the line "oom off\n".
class out_of_memory_sink final : public sink {
 public:
  using sink::write;
  result<void> write(std::string& line) override {
    if (line == "oom on\n") out_of_memory = true;
    if (line == "oom off\n") out_of_memory = false;
    return {};
  }
  result<void> flush() override { return {}; }
};

// Keeping written buffers for reuse needs memory; without it they are freed, and nothing else
// changes (it used to end the process: the step was noexcept).
TEST(LineWriter, OutOfMemoryWhileKeepingBuffersFreesThem) {
  if (!QF_OWN_OPERATOR_NEW) GTEST_SKIP() << "allocation failures are injected through our own operator new";
  auto w = line_writer::start(0, /*paused=*/true, std::make_unique<out_of_memory_sink>(), nullptr);
  ASSERT_TRUE(w.has_value());
  line_writer& writer = **w;
  for (int i = 0; i < 8; ++i) writer.try_enqueue(std::string(100, 'x') + "\n");
  writer.try_enqueue("oom on\n");
  writer.resume();  // one batch: its buffers are offered to the pool with allocation failing
  ASSERT_TRUE(written_without_flush(writer, 9));
  writer.try_enqueue("oom off\n");
  EXPECT_EQ(bounded([&] { return writer.close(test_bound); }), 0u);
  EXPECT_EQ(writer.metrics().written, 10u);
}

// A blocked producer whose claim needs a new segment, when none can be had, gets the failure with
// its line untouched, and leaves no slot reserved for it: the queue still takes a full queue's
// worth from others.
TEST(LineWriter, OutOfMemoryInABlockedClaimLeavesNoSlotReserved) {
  if (!QF_OWN_OPERATOR_NEW) GTEST_SKIP() << "allocation failures are injected through our own operator new";
  // Under 64 lines a blocked producer is woken by the first freed slot, and the 63rd line claims
  // the queue's second segment.
  constexpr std::uint64_t maxsize = 62;
  auto state = std::make_shared<recording_state>();
  state->close_gate();
  auto w = line_writer::start(maxsize, /*paused=*/true, std::make_unique<recording_sink>(state), nullptr);
  ASSERT_TRUE(w.has_value());
  line_writer& writer = **w;
  for (std::uint64_t i = 0; i < maxsize; ++i) ASSERT_EQ(writer.try_enqueue("fill\n"), enqueue_outcome::accepted);
  // The scope of the producer's wait for room: says when the producer waits.
  static std::atomic<bool> waiting;
  waiting = false;
  struct noting_scope final : wait_poll {
    noting_scope() : wait_poll(1ms) {}
    bool host_interrupts() noexcept override {
      waiting = true;
      return false;
    }
  };
  auto producer = std::async(std::launch::async, [&] {
    std::string line = "mine\n";
    out_of_memory = true;
    bool threw = false;
    try {
      writer.hand_over<noting_scope>(line, when_full::wait);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    out_of_memory = false;
    return threw && line == "mine\n";
  });
  ASSERT_TRUE(test::eventually([&] { return waiting.load(); }));
  writer.resume();  // the worker takes the first line, frees its slot and holds in the sink
  ASSERT_TRUE(state->wait_for_blocked_write());
  ASSERT_EQ(producer.wait_for(test_bound), std::future_status::ready);
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(writer.try_enqueue("other\n"), enqueue_outcome::accepted);
  state->open_gate();
  EXPECT_EQ(bounded([&] { return writer.close(test_bound); }), 0u);
  EXPECT_EQ(writer.metrics().written, maxsize + 1);
}

// A host check that ends the wait at its `stop_after`th look (never, with 0).
struct counting_poll final : wait_poll {
  explicit counting_poll(int stop_after = 0, std::chrono::nanoseconds slice = 2ms)
      : wait_poll(slice), stop_after(stop_after) {}
  bool host_interrupts() noexcept override { return ++looks == stop_after; }
  std::atomic<int> looks{0};
  int stop_after;
};
// The scope hand_over holds around a wait for room: a poll that ends it at the first look.
struct interrupting_scope final : wait_poll {
  interrupting_scope() : wait_poll(1ms) {}
  bool host_interrupts() noexcept override { return true; }
};

// Flush, close and a blocking hand-over on a stuck sink all end when the host says so, and give
// nothing up: the queued line is still written once the sink moves, the refused one never.
TEST(LineWriter, EveryWaitEndsWhenThePollFiresAndLosesNothing) {
  for (const char* wait : {"flush", "close", "hand_over"}) {
    SCOPED_TRACE(wait);
    fixture f(1);
    f.state->close_gate();
    ASSERT_EQ(f.writer->try_enqueue("a\n"), enqueue_outcome::accepted);
    ASSERT_TRUE(f.state->wait_for_blocked_write());
    ASSERT_EQ(f.writer->try_enqueue("b\n"), enqueue_outcome::accepted);  // the queue is full
    counting_poll poll(3);
    std::string line = "c\n";
    if (wait == std::string_view("flush")) {
      EXPECT_EQ(bounded([&] { return f.writer->flush(std::nullopt, &poll); }), 0u);
    } else if (wait == std::string_view("close")) {
      EXPECT_EQ(bounded([&] { return f.writer->close(std::nullopt, &poll); }), 0u);
    } else {
      EXPECT_EQ(bounded([&] { return f.writer->hand_over<interrupting_scope>(line, when_full::wait); }),
                enqueue_outcome::interrupted);
      EXPECT_EQ(line, "c\n");  // still the caller's
    }
    if (wait != std::string_view("hand_over")) {
      EXPECT_EQ(poll.looks.load(), 3);
      EXPECT_TRUE(poll.fired());
      EXPECT_EQ(f.writer->flush(0ns, &poll), 0u);  // a fired poll ends every later wait at once
    }
    writer_metrics m = f.writer->metrics();
    EXPECT_EQ(m.enqueued, 2u);
    EXPECT_EQ(m.depth, 1u);
    EXPECT_FALSE(m.worker_done);
    EXPECT_EQ(m.closed, wait == std::string_view("close"));
    f.state->open_gate();
    EXPECT_EQ(bounded([&] { return f.writer->close(std::nullopt); }), 0u);
    EXPECT_EQ(f.state->snapshot(), (std::vector<std::string>{"a\n", "b\n"}));
  }
}

// Waiting in slices changes nothing about the stall rule: the time without progress is measured
// across them, so a stuck writer is still abandoned after the bound and a moving one never.
TEST(LineWriter, StallBoundSpansSlices) {
  for (bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "moving" : "paused");
    fixture f(0, /*paused=*/!moving);
    f.state->delay = 20ms;
    for (int i = 0; i < 10; ++i) f.writer->try_enqueue("x\n");
    counting_poll poll;  // never fires; looks every 2 ms, far more often than the bound
    EXPECT_EQ(bounded([&] { return f.writer->flush(100ms, &poll); }), moving ? 0u : 10u);
    EXPECT_GT(poll.looks.load(), 5);
    EXPECT_EQ(f.writer->metrics().written, moving ? 10u : 0u);
  }
}

TEST(LineWriter, FailedWritesAreCountedAndTheWorkerGoesOn) {
  auto store = std::make_shared<message_store>();
  auto w = line_writer::start(0, false, std::make_unique<failing_memory_sink>(store, 1), store);
  ASSERT_TRUE(w.has_value());
  for (const char* l : {"1\n", "2\n", "3\n"}) (*w)->try_enqueue(l);
  EXPECT_EQ(bounded([&] { return (*w)->flush(std::nullopt); }), 0u);
  writer_metrics m = (*w)->metrics();
  EXPECT_EQ(m.dequeued, 3u);
  EXPECT_EQ(m.written, 1u);
  EXPECT_EQ(m.sink_errors, 2u);
  EXPECT_EQ((*w)->messages(), std::vector<std::string>{"1\n"});
}

TEST(LineWriter, MarkAbandonedMakesCloseAndDestructionTouchNothing) {
  auto state = std::make_shared<recording_state>();
  state->close_gate();
  std::unique_ptr<line_writer> writer;
  {
    test::leak_check_pause pause;  // the thread handle is leaked on purpose below
    auto w = line_writer::start(0, false, std::make_unique<recording_sink>(state), std::make_shared<message_store>());
    ASSERT_TRUE(w.has_value());
    writer = std::move(*w);
  }
  writer->try_enqueue("a\n");
  ASSERT_TRUE(state->wait_for_blocked_write());
  writer->mark_abandoned();
  EXPECT_EQ(bounded([&] { return writer->close(std::nullopt); }), 0u);
  EXPECT_EQ(writer->try_enqueue("b\n"), enqueue_outcome::accepted);  // only close and destruction change
  bounded([&] {
    test::leak_check_pause pause;  // so are the thread handle and the shared state, here
    writer.reset();                // would wait forever on the gated sink if it closed
  });
  state->open_gate();
}

TEST(LineWriter, DestructionDrainsEveryLine) {
  auto state = std::make_shared<recording_state>();
  {
    auto w = line_writer::start(0, true, std::make_unique<recording_sink>(state), std::make_shared<message_store>());
    ASSERT_TRUE(w.has_value());
    for (int i = 0; i < 100; ++i) (*w)->try_enqueue(std::to_string(i) + "\n");
  }
  EXPECT_EQ(state->snapshot().size(), 100u);
}

// Several producers, blocking and not, on a small queue: every accepted line is written exactly
// once, each producer's lines in its own order, and the counters add up.
TEST(LineWriter, ConcurrentProducersKeepOrderAndCounts) {
  constexpr int producers = 4;
  constexpr int per_producer = 3000;
  fixture f(16);
  std::atomic<std::uint64_t> accepted{0}, refused{0};
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < per_producer; ++i) {
          std::string line = std::to_string(p) + " " + std::to_string(i) + "\n";
          enqueue_outcome o =
              p % 2 == 0 ? f.writer->enqueue(std::move(line), when_full::wait) : f.writer->try_enqueue(std::move(line));
          (o == enqueue_outcome::accepted ? accepted : refused)++;
          if (i % 500 == 0) f.writer->flush(std::nullopt);
        }
      });
    }
  }
  EXPECT_EQ(bounded([&] { return f.writer->close(std::nullopt); }), 0u);
  writer_metrics m = f.writer->metrics();
  EXPECT_EQ(m.enqueued, accepted.load());
  EXPECT_EQ(m.dropped, refused.load());
  EXPECT_EQ(m.written, m.enqueued);
  EXPECT_EQ(m.in_flight, 0u);
  std::map<int, int> next;
  for (const std::string& line : f.state->snapshot()) {
    int p = std::stoi(line);
    int i = std::stoi(line.substr(line.find(' ') + 1));
    EXPECT_LT(next[p], i + 1) << line;
    if (p % 2 == 0) {
      EXPECT_EQ(next[p], i) << "blocking producer lost a line: " << line;
    }
    next[p] = i + 1;
  }
  for (int p = 0; p < producers; p += 2) EXPECT_EQ(next[p], per_producer);
}

// Blocking producers racing a close: every call returns, accepted ones are all written.
// Producers recycling their buffers into a small queue, blocking when it is full, while another
// thread reads metrics: every snapshot keeps the per-line meaning of the counters, whatever batch
// the worker is inside, and every line arrives once, in each producer's order.
TEST(LineWriter, SnapshotsKeepPerLineMeaningUnderRecyclingProducers) {
  constexpr int producers = 3;
  constexpr int per_producer = 4000;
  constexpr std::uint64_t maxsize = 8;
  fixture f(maxsize);
  std::atomic<bool> done{false};
  std::atomic<int> bad_snapshots{0};
  std::jthread reader([&] {
    while (!done.load()) {
      const writer_metrics m = f.writer->metrics();
      const bool ok = m.in_flight <= 1 && m.depth <= maxsize && m.dequeued + m.depth == m.enqueued &&
                      m.written <= m.dequeued && m.dequeued - m.in_flight <= m.written + m.sink_errors;
      if (!ok) ++bad_snapshots;
    }
  });
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        std::string line;
        for (int i = 0; i < per_producer; ++i) {
          line.clear();
          line += std::to_string(p) + " " + std::to_string(i) + "\n";
          ASSERT_EQ(f.writer->hand_over(line, when_full::wait), enqueue_outcome::accepted);
        }
      });
    }
  }
  EXPECT_EQ(bounded([&] { return f.writer->flush(std::nullopt); }), 0u);
  done = true;
  reader.join();
  EXPECT_EQ(bad_snapshots.load(), 0);
  const writer_metrics m = f.writer->metrics();
  EXPECT_EQ(m.written, std::uint64_t(producers * per_producer));
  EXPECT_EQ(m.depth, 0u);
  EXPECT_EQ(m.in_flight, 0u);
  std::map<int, int> next;
  for (const std::string& line : f.state->snapshot()) {
    const int p = std::stoi(line);
    EXPECT_EQ(next[p]++, std::stoi(line.substr(line.find(' ') + 1))) << line;
  }
  for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], per_producer);
}

TEST(LineWriter, BlockingProducersAgainstClose) {
  fixture f(2);
  std::atomic<std::uint64_t> accepted{0}, closed{0};
  std::vector<std::jthread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&] {
      for (;;) {
        if (f.writer->enqueue_blocking("x\n") == enqueue_outcome::closed) {
          ++closed;
          return;
        }
        ++accepted;
      }
    });
  }
  for (int i = 0; i < 10000 && accepted.load() < 2000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bounded([&] { return f.writer->close(std::nullopt); }), 0u);
  threads.clear();  // joins; each producer has seen Closed
  EXPECT_EQ(closed.load(), 4u);
  writer_metrics m = f.writer->metrics();
  EXPECT_EQ(m.enqueued, accepted.load());
  EXPECT_EQ(m.written, accepted.load());
}

// A flush returns only once every line its caller enqueued before it is written, whatever other
// producers are doing meanwhile.
TEST(LineWriter, FlushCoversEveryEarlierLineUnderLoad) {
  fixture f(64);
  std::atomic<bool> stop{false};
  std::jthread noise([&] {
    for (int i = 0; i < 20000 && !stop; ++i) f.writer->try_enqueue("noise\n");
  });
  for (int round = 0; round < 50; ++round) {
    std::string mine = "mine " + std::to_string(round) + "\n";
    ASSERT_EQ(f.writer->enqueue(mine, when_full::wait), enqueue_outcome::accepted);
    ASSERT_EQ(bounded([&] { return f.writer->flush(std::nullopt); }), 0u);
    auto lines = f.state->snapshot();
    ASSERT_NE(std::find(lines.begin(), lines.end(), mine), lines.end()) << round;
  }
  stop = true;
}

}  // namespace
}  // namespace qf
