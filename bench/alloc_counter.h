// Counts heap allocations, so a benchmark can report allocations per iteration. Replaces the global
// operator new and delete: include it from exactly one file of a benchmark program.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qf_bench {

inline std::atomic<std::uint64_t> allocations{0};

// Sets the "allocs_per_iter" counter from the count taken before the benchmark loop.
inline void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

}  // namespace qf_bench

// GCC pairs the replaced operator delete with the malloc below and warns of a mismatch that is
// not there: both sides are replaced together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  qf_bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
