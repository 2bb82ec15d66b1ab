// The line writer's producer-side cost: handing a 286-byte line (the canonical record's size) to
// the queue from one or several threads, refusing one at a full queue, and the end-to-end cost per
// line into a rotating file measured until flush returns. The line is copied from a template each time, as a renderer
// would hand over a fresh string; `line_copy` measures that copy alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/writer/line_writer.h"
#include "core/writer/sinks.h"

namespace {

const std::string line = std::string(285, 'x') + "\n";

std::unique_ptr<qf::line_writer> shared_writer;

std::unique_ptr<qf::line_writer> null_writer(std::uint64_t maxsize) {
  return std::move(*qf::line_writer::start(maxsize, false, std::make_unique<qf::null_sink>(), nullptr));
}

void line_copy(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy = line;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(line_copy);

// A full queue: the refusal path a non-blocking configuration takes under overload.
void try_enqueue_full(benchmark::State& state) {
  qf::line_writer& w = *shared_writer;
  for (auto _ : state) benchmark::DoNotOptimize(w.try_enqueue(std::string(line)));
}
BENCHMARK(try_enqueue_full)
    ->Setup([](const benchmark::State&) {
      shared_writer = std::move(*qf::line_writer::start(1, true, std::make_unique<qf::null_sink>(), nullptr));
    })
    ->Teardown([](const benchmark::State&) {
      shared_writer->close(std::nullopt);
      shared_writer.reset();
    })
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

// Blocking enqueue into a queue bounded at 10,000 as the package configures it: every line is
// accepted, and producers that outrun the worker wait for it, so real time is throughput and CPU
// time is the producer's own cost.
void enqueue_blocking_null(benchmark::State& state) {
  qf::line_writer& w = *shared_writer;
  for (auto _ : state) benchmark::DoNotOptimize(w.enqueue(std::string(line), qf::when_full::wait));
}
BENCHMARK(enqueue_blocking_null)
    ->Setup([](const benchmark::State&) { shared_writer = null_writer(10'000); })
    ->Teardown([](const benchmark::State&) {
      shared_writer->close(std::nullopt);
      shared_writer.reset();
    })
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

// End to end into a rotating file (flock, stat, write, unlock per line): a batch of lines enqueued,
// then flush; time per line.
void rotating_file_end_to_end(benchmark::State& state) {
  char tmpl[] = "/tmp/qf-writer-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  auto sink = qf::rotating_file_sink::open((dir / "bench.log").string(), 64 << 20, 2);
  auto w = std::move(*qf::line_writer::start(10'000, false, std::move(*sink), nullptr));
  constexpr int batch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) w->enqueue(std::string(line), qf::when_full::wait);
    w->flush(std::nullopt);
  }
  w->close(std::nullopt);
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["ns_per_line"] =
      benchmark::Counter(double(state.iterations()) * batch, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::filesystem::remove_all(dir);
}
BENCHMARK(rotating_file_end_to_end)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
