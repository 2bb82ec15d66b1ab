// The pre-render filter's cost per record: a repeated key that is being throttled (the flood the
// filter exists for), a new key on every call (map growth, pruning and eviction amortised in), a
// sampled-out record, and a filter with no stages.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/filter.h"

namespace {

const std::string message = "payment 4711 declined by upstream gateway: retrying in 5s";

void allow_throttled_key(benchmark::State& state) {
  qf::native_filter filter(*qf::make_filter_stages({1.0, {}, 10, 60.0}));
  for (auto _ : state) benchmark::DoNotOptimize(filter.allow(message, 20));
  state.counters["kept"] = double(state.iterations() - filter.stats().rate_limited);
}
BENCHMARK(allow_throttled_key);

void allow_new_key_each_call(benchmark::State& state) {
  // A cycle far longer than the key capacity, so every key has been evicted before it returns.
  std::vector<std::string> keys;
  for (int i = 0; i < (1 << 16); ++i) keys.push_back(message + " #" + std::to_string(i));
  qf::native_filter filter(*qf::make_filter_stages({1.0, {}, 10, 60.0}));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.allow(keys[i], 20));
    i = (i + 1) & (keys.size() - 1);
  }
}
BENCHMARK(allow_new_key_each_call);

void allow_sampled_out(benchmark::State& state) {
  qf::native_filter filter(*qf::make_filter_stages({0.1, "info", 10, 60.0}));
  for (auto _ : state) benchmark::DoNotOptimize(filter.allow(message, 20));
}
BENCHMARK(allow_sampled_out);

void allow_no_stages(benchmark::State& state) {
  qf::native_filter filter(*qf::make_filter_stages({}));
  for (auto _ : state) benchmark::DoNotOptimize(filter.allow(message, 20));
}
BENCHMARK(allow_no_stages);

}  // namespace
