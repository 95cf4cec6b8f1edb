// Canonical JSON and domain hashing of a record-sized value, and the strict
// reader on the same text: the per-record cost that manifests and coverage
// ledgers pay many times over.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/json/canonical_json.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace {

nlohmann::json sample_record(int blocks) {
  nlohmann::json doc = {{"id", "01890a5d-ac96-774b-bcce-b302099a8057"}, {"title", "季度计划 / plan"}};
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < blocks; ++i) {
    list.push_back({{"id", "01890a5d-ac96-774b-bcce-b30209" + std::to_string(100000 + i)},
                    {"kind", "paragraph"},
                    {"content", "Some text with \"quotes\", a tab\tand 中文 " + std::to_string(i)},
                    {"properties", {{"indent", i % 4}, {"checked", i % 2 == 0}}},
                    {"version", i}});
  }
  doc["blocks"] = std::move(list);
  return doc;
}

void BM_CanonicalBytes(benchmark::State& state) {
  const auto value = sample_record(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = orvo::core::canonical_json::canonical_json_v1_bytes(value);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalBytes)->Arg(10)->Arg(1000);

void BM_DomainHash(benchmark::State& state) {
  const auto value = sample_record(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvo::core::canonical_json::domain_hash_v1("bench-v1", value));
  }
}
BENCHMARK(BM_DomainHash)->Arg(10)->Arg(1000);

void BM_StrictParse(benchmark::State& state) {
  const std::string text = orvo::core::json::to_json_text(sample_record(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvo::core::json::parse(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParse)->Arg(10)->Arg(1000);

}  // namespace
