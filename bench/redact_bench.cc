// Redaction per record: key matching, the field pass with and without value patterns, and a whole
// JSON render with the default keys and two RE2 patterns (patterns compiled once, outside the loop).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "core/render/json_record.h"
#include "core/render/redact.h"
#include "core/value.h"

namespace {

// Ten fields of the usual kinds; one of them sensitive.
qf::FieldMap ten_fields() {
  qf::FieldMap m;
  m.push("user", qf::Value::string("ann"));
  m.push("request_id", qf::Value::string("7f1c2e9a-55b0-4d21-9e43-0c8d2b7a91f0"));
  m.push("status", qf::Value::integer(200));
  m.push("elapsed_ms", qf::Value::floating(12.375));
  m.push("cached", qf::Value::boolean(false));
  m.push("path", qf::Value::string("/api/v1/items?id=42"));
  m.push("password", qf::Value::string("hunter2"));
  m.push("note", qf::Value::string("contact ann@example.com about card 4111-1111-1111-1111"));
  m.push("tags", qf::Value::list({qf::Value::string("a"), qf::Value::string("b")}));
  m.push("parent", qf::Value::null());
  return m;
}

const qf::CompiledPatterns& two_patterns() {
  static const qf::CompiledPatterns p = *qf::compile_patterns(
      std::vector<std::string>{R"(\b\d{4}-\d{4}-\d{4}-\d{4}\b)", R"([\w.+-]+@[\w-]+\.[\w.]+)"}, std::nullopt, false);
  return p;
}

// The ten field keys (and the fixed record keys a render checks) against the default list.
void BM_is_sensitive_key_ascii(benchmark::State& state) {
  const std::vector<std::string> keys = {"user", "request_id", "status", "elapsed_ms", "cached",  "path",  "Password",
                                         "note", "tags",       "parent", "logger",     "service", "stack", "message"};
  const auto list = qf::default_sensitive_keys();
  const std::uint64_t before = qf_bench::allocations.load();
  for (auto _ : state) {
    for (const std::string& k : keys) benchmark::DoNotOptimize(qf::is_sensitive_key(k, list));
  }
  qf_bench::report_allocations(state, before);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_is_sensitive_key_ascii);

// Non-ASCII keys lower-case a copy: the slow path, for contrast.
void BM_is_sensitive_key_non_ascii(benchmark::State& state) {
  const std::vector<std::string> keys = {"Benutzer\xc3\x9f",
                                         "\xc3\x9c"
                                         "bersicht",
                                         "\xce\xa3\xce\x9f\xce\xa6"};
  const auto list = qf::default_sensitive_keys();
  for (auto _ : state) {
    for (const std::string& k : keys) benchmark::DoNotOptimize(qf::is_sensitive_key(k, list));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_is_sensitive_key_non_ascii);

// Baseline for the field passes below: the copy of the record each iteration starts from.
void BM_copy_record(benchmark::State& state) {
  const qf::FieldMap record = ten_fields();
  for (auto _ : state) {
    qf::FieldMap copy = record;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_copy_record);

void run_prepare(benchmark::State& state, const qf::RedactionPolicy& policy) {
  const qf::FieldMap record = ten_fields();
  const std::uint64_t before = qf_bench::allocations.load();
  for (auto _ : state) {
    qf::FieldMap out = qf::prepare_fields(record, policy);
    benchmark::DoNotOptimize(out);
  }
  qf_bench::report_allocations(state, before);
}

void BM_prepare_fields_default_keys(benchmark::State& state) { run_prepare(state, qf::RedactionPolicy{}); }
BENCHMARK(BM_prepare_fields_default_keys);

void BM_prepare_fields_default_keys_two_patterns(benchmark::State& state) {
  run_prepare(state, qf::RedactionPolicy{std::nullopt, &two_patterns()});
}
BENCHMARK(BM_prepare_fields_default_keys_two_patterns);

// The same two patterns with a look-behind, so PCRE2 runs them: the opt-in backtracking cost.
void BM_prepare_fields_default_keys_two_backtracking_patterns(benchmark::State& state) {
  static const qf::CompiledPatterns p = *qf::compile_patterns(
      std::vector<std::string>{R"((?<!\d)\d{4}-\d{4}-\d{4}-\d{4}(?!\d))", R"((?<![\w.+-])[\w.+-]+@[\w-]+\.[\w.]+)"},
      std::nullopt, true);
  run_prepare(state, qf::RedactionPolicy{std::nullopt, &p});
}
BENCHMARK(BM_prepare_fields_default_keys_two_backtracking_patterns);

void run_render(benchmark::State& state, const qf::RedactionPolicy& policy) {
  const qf::FieldMap record = ten_fields();
  std::string out;
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    qf::RecordParts parts{record,      "app.http", "info", "api", "request served", "2024-05-01T12:00:00.000001Z",
                          std::nullopt};
    auto r = qf::render_json_record(std::move(parts), policy, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_render_json_default_keys(benchmark::State& state) { run_render(state, qf::RedactionPolicy{}); }
BENCHMARK(BM_render_json_default_keys);

void BM_render_json_default_keys_two_patterns(benchmark::State& state) {
  run_render(state, qf::RedactionPolicy{std::nullopt, &two_patterns()});
}
BENCHMARK(BM_render_json_default_keys_two_patterns);

}  // namespace
