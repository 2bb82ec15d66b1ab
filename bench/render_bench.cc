// One record through the JSON and console renderers, as render_line_with_config and the fused log
// entry do it: a ten-field record, the default sensitive keys, and either two RE2 value patterns
// or none, rendered into one reused buffer.
//
// A render consumes its field map, so every iteration copies a prototype; BM_copy_fields measures
// that copy alone, to be subtracted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "core/render/console.h"
#include "core/render/json_record.h"

namespace {

using qf::Value;

qf::FieldMap ten_fields() {
  qf::FieldMap client;
  client.push("ip", Value::string("10.1.2.3"));
  client.push("port", Value::integer(443));
  qf::FieldMap m;
  m.push("user", Value::string("ann"));
  m.push("request_id", Value::string("7f1c2e9a-55b0-4d21-9e43-0c8d2b7a91f0"));
  m.push("path", Value::string("/api/v1/orders?page=2"));
  m.push("status", Value::integer(200));
  m.push("elapsed_ms", Value::floating(12.375));
  m.push("cached", Value::boolean(false));
  m.push("password", Value::string("hunter2"));
  m.push("tags", Value::list({Value::string("checkout"), Value::string("eu")}));
  m.push("client", Value::map(std::move(client)));
  m.push("note", Value::string("paid with card 4111 1111 1111 1111, receipt to ann@example.com"));
  return m;
}

const std::vector<std::string> two_patterns = {
    R"(\b\d{4}[ -]?\d{4}[ -]?\d{4}[ -]?\d{4}\b)",
    R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})",
};

qf::RecordParts parts_of(qf::FieldMap fields) {
  return qf::RecordParts{.fields = std::move(fields),
                         .logger = "app.http",
                         .level = "info",
                         .service = "checkout",
                         .message = "order placed",
                         .timestamp = "2024-05-01T12:00:00.000001Z"};
}

void report(benchmark::State& state, std::uint64_t before, std::size_t bytes) {
  qf_bench::report_allocations(state, before);
  state.counters["line_bytes"] = static_cast<double>(bytes);
}

void BM_copy_fields(benchmark::State& state) {
  const qf::FieldMap proto = ten_fields();
  const std::uint64_t before = qf_bench::allocations.load();
  for (auto _ : state) {
    qf::FieldMap copy = proto;
    benchmark::DoNotOptimize(copy);
  }
  report(state, before, 0);
}
BENCHMARK(BM_copy_fields);

// state.range(0): 0 = no value patterns, 1 = two RE2 patterns. Patterns compile once, outside.
template <bool Console>
void BM_render(benchmark::State& state) {
  const qf::FieldMap proto = ten_fields();
  const auto patterns = qf::compile_patterns(two_patterns, std::nullopt, false);
  if (!patterns) {
    state.SkipWithError(patterns.error().message.c_str());
    return;
  }
  // Default sensitive keys, with or without the patterns.
  const qf::RedactionPolicy policy(std::nullopt, state.range(0) == 1 ? &*patterns : nullptr);
  std::string out;
  out.reserve(512);
  const std::uint64_t before = qf_bench::allocations.load();
  for (auto _ : state) {
    out.clear();
    if constexpr (Console) {
      qf::render_console_record(parts_of(proto), policy, false, out);
    } else {
      auto r = qf::render_json_record(parts_of(proto), policy, out);
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before, out.size());
}
BENCHMARK(BM_render<false>)->Name("BM_render_json")->Arg(0)->Arg(1);
BENCHMARK(BM_render<true>)->Name("BM_render_console")->Arg(0)->Arg(1);

}  // namespace
