// What keeping the search index up to date costs the writes that touch many
// blocks at once, in a fresh durable store:
// - a paragraph inserted after the first block (every later block moves) and
//   after the last block (none moves) of a document of 2,000, 10,000 and
//   50,000 paragraphs, through the change log (one change set, one
//   transaction);
// - the purge of a trashed 2,000-paragraph document, alone and beside an
//   active 5 MB document (100,000 paragraphs of 50 bytes, all of them rows of
//   the index);
// - a range deletion (one change set deleting 1,000 consecutive blocks of an
//   active 2,000-paragraph document), alone and beside the same 5 MB document;
// - one paragraph's text replaced in a 2,000-paragraph document, alone and
//   beside the 5 MB document.
// Each pair should cost about the same: the index's upkeep follows the rows
// written, not the rows already in the index. Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_store.h"
#include "core/patch/change_set.h"
#include "storage/change_log/change_log_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/sync/sync_store.h"

namespace {

using namespace orvo;

using bench::BenchStore;
using bench::change_set_of;

constexpr std::size_t kBigParagraphs = 100'000;  // 50 bytes each: 5 MB of text
constexpr std::size_t kSmallParagraphs = 2'000;

// `count` paragraphs of exactly 50 bytes of ordinary words, different from
// one another (so the index holds many distinct trigrams, as real notes do).
core::model::Blocks paragraphs(std::size_t count, std::string_view tag) {
  static constexpr std::string_view kWords[] = {
      "budget", "meeting", "draft",  "review", "quarter", "notes",   "figure",  "table", "summary",
      "agenda", "launch",  "design", "report", "client",  "invoice", "roadmap", "sprint"};
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL ^ tag.size();
  core::model::Blocks blocks;
  blocks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = std::string(tag) + std::to_string(i);
    while (text.size() < 50) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      text += ' ';
      text += kWords[(seed >> 33) % std::size(kWords)];
    }
    text.resize(50);
    core::model::BlockContent content;
    content.content = std::move(text);
    blocks.push_back(*core::model::Block::create(std::move(content)));
  }
  return blocks;
}

// A document of `blocks` written in one import transaction, as a Markdown
// import writes it (batches of rows per statement).
core::model::Document import_document(storage::ProfileStore& store, const std::string& title,
                                      const core::model::Blocks& blocks) {
  auto imported = store.notebooks().import_block_stream(
      store.bootstrap_state().workspace_id, title, std::nullopt,
      [&](const core::model::Document&,
          const storage::NotebookStore::AppendBlock& append) -> storage::StorageResult<void> {
        for (const core::model::Block& block : blocks) TRY(append(block));
        return {};
      });
  if (!imported) std::abort();
  auto loaded = store.get_document(imported->id);
  if (!loaded) std::abort();
  return *std::move(loaded);
}

// ---- Enter at the top and at the end of a long document --------------------

enum class Where { AfterFirst, AfterLast };

void insert_paragraph(benchmark::State& state, Where where) {
  BenchStore bench(static_cast<std::size_t>(state.range(0)));
  std::int64_t serial = 0;
  for (auto _ : state) {
    core::model::Document& document = bench.document();
    const core::model::Block& after =
        where == Where::AfterFirst ? document.blocks.front() : document.blocks.back();
    core::model::BlockContent content;
    content.content = "inserted paragraph " + std::to_string(serial++);
    const core::patch::InsertBlock insert{after.id, after.content_hash,
                                          *core::model::Block::create(std::move(content))};
    auto outcome = bench.store().change_log().apply_change(bench.change_of({insert}));
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      break;
    }
    document = std::move(outcome->document);
  }
  state.counters["blocks"] = static_cast<double>(bench.document().blocks.size());
}

void BM_InsertAfterFirstBlock(benchmark::State& state) { insert_paragraph(state, Where::AfterFirst); }
void BM_InsertAfterLastBlock(benchmark::State& state) { insert_paragraph(state, Where::AfterLast); }

// ---- purge and range deletion, alone and beside a 5 MB document -------------

// range(0): 0 alone, 1 beside the 5 MB document.
void BM_PurgeTrashedDocument(benchmark::State& state) {
  BenchStore bench(0);
  storage::ProfileStore& store = bench.store();
  if (state.range(0) == 1) import_document(store, "Big", paragraphs(kBigParagraphs, "big "));
  const core::model::Blocks small = paragraphs(kSmallParagraphs, "small ");
  for (auto _ : state) {
    state.PauseTiming();
    const core::model::Document trashed = import_document(store, "Trashed", small);
    if (!store.documents().delete_documents({trashed.id})) std::abort();
    state.ResumeTiming();

    auto purged = store.sync().purge_documents({trashed.id});
    if (!purged) {
      state.SkipWithError(purged.error().message().c_str());
      break;
    }
  }
  state.counters["blocks"] = static_cast<double>(small.size());
}

void BM_RangeDeletion(benchmark::State& state) {
  BenchStore bench(0);
  storage::ProfileStore& store = bench.store();
  if (state.range(0) == 1) import_document(store, "Big", paragraphs(kBigParagraphs, "big "));
  constexpr std::size_t kFrom = 500;
  constexpr std::size_t kCount = 1'000;
  for (auto _ : state) {
    state.PauseTiming();
    // New blocks every round: the document of the round before stays.
    const core::model::Document document =
        import_document(store, "Edited", paragraphs(kSmallParagraphs, "small "));
    core::patch::PatchOperations deletions;
    for (std::size_t i = kFrom; i < kFrom + kCount; ++i)
      deletions.push_back(core::patch::DeleteBlock{document.blocks[i].id, document.blocks[i].content_hash});
    const core::patch::ChangeSet change = change_set_of(store, document, std::move(deletions));
    state.ResumeTiming();

    auto outcome = store.change_log().apply_change(change);
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      break;
    }
  }
  state.counters["deleted"] = static_cast<double>(kCount);
}

// One paragraph's text replaced in a 2,000-paragraph document, alone and
// beside the 5 MB document: the edit re-indexes its own document's rows
// (each carries the document's update time), and nothing of the other.
void BM_OneBlockEdit(benchmark::State& state) {
  BenchStore bench(0);
  storage::ProfileStore& store = bench.store();
  if (state.range(0) == 1) import_document(store, "Big", paragraphs(kBigParagraphs, "big "));
  core::model::Document document = import_document(store, "Edited", paragraphs(kSmallParagraphs, "small "));
  std::int64_t serial = 0;
  for (auto _ : state) {
    const std::size_t index = static_cast<std::size_t>(serial * 7919) % document.blocks.size();
    const core::model::Block& block = document.blocks[index];
    core::model::BlockContent replacement;
    replacement.content = "edited text number " + std::to_string(serial++);
    auto outcome = store.change_log().apply_change(change_set_of(
        store, document, {core::patch::ReplaceBlock{block.id, block.content_hash, std::move(replacement)}}));
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      break;
    }
    document = std::move(outcome->document);
  }
}

BENCHMARK(BM_InsertAfterFirstBlock)
    ->Arg(2'000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InsertAfterLastBlock)
    ->Arg(2'000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PurgeTrashedDocument)
    ->ArgName("beside_5MB")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OneBlockEdit)
    ->ArgName("beside_5MB")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RangeDeletion)
    ->ArgName("beside_5MB")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
