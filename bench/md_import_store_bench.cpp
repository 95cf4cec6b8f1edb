// The store's own share of a Markdown import: the blocks of the file named by
// ORVO_BENCH_MARKDOWN, parsed beforehand and not timed, written as a new
// document through the import's block stream (the same rows, batches,
// per-block checks and one transaction as "import_markdown") into a fresh
// durable store. bench/md_import_bench.sh runs it beside the whole command and
// cmark, so the command's time can be read against cmark's parse plus these
// writes. Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "bench/bench_store.h"
#include "core/markdown/markdown_import.h"
#include "core/rich_text/markdown_dialect.h"
#include "storage/notebooks/notebook_store.h"

namespace {

using namespace orvo;

// The file's blocks, parsed once for every run; nullopt (and `error` set)
// when the file is missing or refused.
const std::optional<core::model::Blocks>& file_blocks(std::string& error) {
  static std::string failure;
  static const std::optional<core::model::Blocks> blocks = []() -> std::optional<core::model::Blocks> {
    const char* path = std::getenv("ORVO_BENCH_MARKDOWN");
    if (path == nullptr) {
      failure = "set ORVO_BENCH_MARKDOWN to a Markdown file";
      return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      failure = std::string("cannot read ") + path;
      return std::nullopt;
    }
    auto parsed = core::markdown::parse_markdown_blocks(text, core::rich_text::kSystemMarkdownDialect);
    if (!parsed) {
      failure = parsed.error().message();
      return std::nullopt;
    }
    return *std::move(parsed);
  }();
  error = failure;
  return blocks;
}

void BM_StoreWritesOfImport(benchmark::State& state) {
  std::string error;
  const auto& blocks = file_blocks(error);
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
