// Encoding a typical record and stamping it: the inner loops of every render.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "alloc_counter.h"
#include "core/clock.h"
#include "core/render/encoder.h"
#include "core/value.h"

namespace {

// Ten short fields of the usual kinds, then the fixed keys a renderer adds.
qf::FieldMap typical_record() {
  qf::FieldMap m;
  m.push("user", qf::Value::string("ann"));
  m.push("request_id", qf::Value::string("7f1c2e9a-55b0-4d21-9e43-0c8d2b7a91f0"));
  m.push("status", qf::Value::integer(200));
  m.push("elapsed_ms", qf::Value::floating(12.375));
  m.push("cached", qf::Value::boolean(false));
  m.push("path", qf::Value::string("/api/v1/items?id=42"));
  m.push("retries", qf::Value::integer(0));
  m.push("note", qf::Value::string("line one\nline \"two\""));
  m.push("tags", qf::Value::list({qf::Value::string("a"), qf::Value::string("b")}));
  m.push("parent", qf::Value::null());
  m.push("logger", qf::Value::string("app.http"));
  m.push("level", qf::Value::string("INFO"));
  m.push("severity", qf::Value::integer(6));
  m.push("timestamp", qf::Value::string("2024-05-01T12:00:00.000001Z"));
  m.push("message", qf::Value::string("request served"));
  return m;
}

// The renderer's steady state: one reused buffer, cleared per record.
void BM_write_json_record(benchmark::State& state) {
  const qf::Value record = qf::Value::map(typical_record());
  std::string out;
  out.reserve(128);
  const std::uint64_t before = qf_bench::allocations.load();
  for (auto _ : state) {
    out.clear();
    auto r = qf::write_json(record, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  qf_bench::report_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_write_json_record);

// A fresh buffer per record (encode_json): the one allocation is the 128-byte buffer, plus its growth.
void BM_encode_json_record(benchmark::State& state) {
  const qf::Value record = qf::Value::map(typical_record());
  const std::uint64_t before = qf_bench::allocations.load();
  for (auto _ : state) {
    auto r = qf::encode_json(record);
    benchmark::DoNotOptimize(r);
  }
  qf_bench::report_allocations(state, before);
}
BENCHMARK(BM_encode_json_record);

void BM_write_json_long_string(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (std::size_t i = 0; i < text.size(); i += 64) text[i] = '"';  // sparse escapes
  const qf::Value v = qf::Value::string(text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto r = qf::write_json(v, out);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_write_json_long_string)->Arg(64)->Arg(4096);

void BM_write_json_double(benchmark::State& state) {
  std::string out;
  double d = 0.1;
  for (auto _ : state) {
    out.clear();
    qf::write_onto(out, [&](qf::line_out& o) { qf::write_json_double(d, o); });
    d += 0.37;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_write_json_double);

// Timed with the copy of the map it works on (pausing the timer costs more than the work).
void BM_collapse_duplicates(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  qf::FieldMap base;
  for (std::size_t i = 0; i < n; ++i) base.push("key" + std::to_string(i % (n - 1)), qf::Value::integer(1));
  for (auto _ : state) {
    qf::FieldMap m = base;
    m.collapse_duplicates();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_collapse_duplicates)->Arg(16)->Arg(17)->Arg(64);

// Within one second: one clock read, a cache comparison and the 27-byte assembly.
void BM_current_timestamp(benchmark::State& state) {
  const std::uint64_t before = qf_bench::allocations.load();
  for (auto _ : state) {
    qf::timestamp_text t = qf::current_timestamp_text();
    benchmark::DoNotOptimize(t);
  }
  qf_bench::report_allocations(state, before);
}
BENCHMARK(BM_current_timestamp)->Threads(1)->Threads(2);

void BM_read_wall_clock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qf::read_wall_clock());
}
BENCHMARK(BM_read_wall_clock);

// Every call formats the calendar part: the cost the per-thread cache saves.
void BM_timestamp_from_epoch(benchmark::State& state) {
  double t = 1714564800.123456;
  for (auto _ : state) {
    auto s = qf::timestamp_from_epoch(t);
    benchmark::DoNotOptimize(s);
    t += 1.0;
  }
}
BENCHMARK(BM_timestamp_from_epoch);

}  // namespace
