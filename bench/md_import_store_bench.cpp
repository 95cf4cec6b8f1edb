// The store's own share of a Markdown import: the blocks of the file named by
// ORVO_BENCH_MARKDOWN, parsed beforehand and not timed, written as a new
// document through the import's block stream (the same rows, batches,
// per-block checks and one transaction as "import_markdown") into a fresh
// durable store. bench/md_import_bench.sh runs it beside the whole command and
// cmark, so the command's time can be read against cmark's parse plus these
// writes. Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench/bench_markdown.h"
#include "bench/bench_store.h"
#include "storage/notebooks/notebook_store.h"

namespace {

using namespace orvo;

void BM_StoreWritesOfImport(benchmark::State& state) {
  std::string error;
  const auto& blocks = bench::markdown_file_blocks(error);
  if (!blocks) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<bench::BenchStore> bench(std::in_place, 1);
    const std::string workspace_id = bench->store().bootstrap_state().workspace_id;
    state.ResumeTiming();
    auto imported = bench->store().notebooks().import_block_stream(
        workspace_id, "Imported", std::nullopt,
        [&](const core::model::Document&,
            const storage::NotebookStore::AppendBlock& append) -> storage::StorageResult<void> {
          for (const core::model::Block& block : *blocks) TRY(append(block));
          return {};
        });
    state.PauseTiming();
    if (!imported) {
      state.SkipWithError(imported.error().message().c_str());
      break;
    }
    bench.reset();  // the store's directory removed outside the timing
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(blocks->size());
}
BENCHMARK(BM_StoreWritesOfImport)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
