// The queue generation without Python: the producer-side cost of admit + place of one record, and
// the end-to-end rate through the worker until wait_delivered returns, with hooks that do nothing.
// The Python-level figures (enqueue, delivery to a callable, idle) are in dispatch_bench.py.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/dispatch/generation.h"

namespace {

using qf::dispatch::generation;
using qf::dispatch::generation_order;
using qf::dispatch::submit_outcome;

const std::string line(96, 'x');

struct null_hooks {
  struct record {
    std::string line;
  };
  explicit null_hooks(std::atomic<std::uint64_t>* delivered) : delivered(delivered) {}
  bool attach() { return true; }
  bool renew() { return true; }
  void detach() {}
  void deliver(record&, const std::atomic<bool>&) { delivered->fetch_add(1, std::memory_order_relaxed); }
  void release(record&) {}
  void abandoned() {}
  std::atomic<std::uint64_t>* delivered;
};

struct no_detach {
  int operator()() const { return 0; }
};

// One producer submitting while the worker drains; capacity as the argument (0 = unbounded).
void submit(benchmark::State& state) {
  std::atomic<std::uint64_t> delivered{0};
  auto gen = *generation<null_hooks>::spawn(std::make_shared<generation_order>(), state.range(0), &delivered);
  for (auto _ : state) {
    null_hooks::record r{line};
    if (gen->admit()) benchmark::DoNotOptimize(gen->place(r, true, no_detach{}));
  }
  gen->retire();
  gen->wait_delivered(std::nullopt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(submit)->Arg(0)->Arg(1024)->UseRealTime();

// Records through the worker per second, measured until everything is delivered.
void end_to_end(benchmark::State& state) {
  std::atomic<std::uint64_t> delivered{0};
  for (auto _ : state) {
    auto gen = *generation<null_hooks>::spawn(std::make_shared<generation_order>(), 1024, &delivered);
    for (int i = 0; i < 100'000; ++i) {
      null_hooks::record r{line};
      if (gen->admit()) gen->place(r, true, no_detach{});
    }
    gen->retire();
    gen->wait_delivered(std::nullopt);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(end_to_end)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
