// Cost of one single-block edit through the store's write path, by document
// size, beside a bare one-row SQLite UPDATE on the same file and connection
// settings (WAL, synchronous NORMAL), and beside a full rewrite of the
// document's block rows (not at 10,000 blocks: over a minute per edit).
// Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/bench_store.h"
#include "core/id/new_id.h"
#include "core/patch/change_set.h"
#include "storage/change_log/change_log_store.h"
#include "storage/profile_store/profile_database.h"
#include "storage/profile_store/profile_store.h"
#include "storage/repository/document_rows.h"
#include "storage/store_handle/store_handle_internal.h"

namespace {

using namespace orvo;

using bench::BenchStore;

// One single-block edit through apply_change: load, checks, patch engine,
// block writes, change-log row, commit.
void BM_ApplySingleBlockEdit(benchmark::State& state) {
  BenchStore bench(static_cast<std::size_t>(state.range(0)));
  std::int64_t serial = 0;
  for (auto _ : state) {
    const std::size_t index = static_cast<std::size_t>(serial * 7919) % bench.document().blocks.size();
    auto outcome =
        bench.store().change_log().apply_change(bench.change_of(bench.replace_block_text(index, serial++)));
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      break;
    }
    bench.document() = std::move(outcome->document);
  }
}

// Runs `work(db)` in one BEGIN IMMEDIATE transaction on `db`.
template <class Work>
storage::StorageResult<void> in_transaction(storage::Database& db, Work work) {
  storage::Transaction transaction = TRY(db.begin_immediate());
  TRY(work(db));
  return transaction.commit();
}

// The same edit's rows written as a full rewrite of every block row instead
// of only the changed one, in one transaction of its own on the bench's own
// connection.
void BM_FullRewriteOfSingleBlockEdit(benchmark::State& state) {
  BenchStore bench(static_cast<std::size_t>(state.range(0)));
  std::int64_t serial = 0;
  for (auto _ : state) {
    core::model::Document& document = bench.document();
    const std::size_t index = static_cast<std::size_t>(serial * 7919) % document.blocks.size();
    document.blocks[index].content = "edited text number " + std::to_string(serial++);
    document.blocks[index].recompute_hash();
    document.revision += 1;
    auto written = in_transaction(bench.own_connection(), [&](storage::Database& db) {
      return storage::persist_document(db, document, core::Timestamp::now());
    });
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
}

// A bare UPDATE of one row of a plain table in its own BEGIN IMMEDIATE
// transaction, on the store's file through the bench's own connection.
void BM_BareSqliteUpdate(benchmark::State& state) {
  BenchStore bench(static_cast<std::size_t>(state.range(0)));
  storage::Database& db = bench.own_connection();
  if (!db.execute("CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, value TEXT NOT NULL); "
                  "INSERT INTO bench_rows (id, value) VALUES (1, 'start')"))
    state.SkipWithError("setup failed");
  std::int64_t serial = 0;
  for (auto _ : state) {
    auto written = in_transaction(db, [&](storage::Database& conn) -> storage::StorageResult<void> {
      storage::Statement update = TRY(conn.prepare("UPDATE bench_rows SET value = ?1 WHERE id = 1"));
      TRY(update.bind_all("value " + std::to_string(serial++)));
      return update.run();
    });
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
}

// What the schema's search trigger costs an edit on its own: the documents
// row's updated_at changed in a write transaction on the store's own
// connection (as the change log writes it), which deletes and re-inserts
// the search row of every block of the document. Nothing else is written.
void BM_SearchTriggerOfOneEdit(benchmark::State& state) {
  BenchStore bench(static_cast<std::size_t>(state.range(0)));
  std::int64_t serial = 0;
  for (auto _ : state) {
    auto written = storage::store_write_transaction(
        bench.store(), [&](storage::Database& db) -> storage::StorageResult<void> {
          storage::Statement update = TRY(db.prepare("UPDATE documents SET updated_at = ?1 WHERE id = ?2"));
          TRY(update.bind_all("2026-01-01T00:00:00." + std::to_string(100000000 + serial++) + "Z",
                              bench.document().id));
          return update.run();
        });
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
}

// One whole-document load through the store (every block row read and its
// JSON columns decoded), as the command that saves a block does first.
void BM_LoadDocument(benchmark::State& state) {
  BenchStore bench(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto loaded = bench.store().get_document(bench.document().id);
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded->blocks.size());
  }
}

BENCHMARK(BM_ApplySingleBlockEdit)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FullRewriteOfSingleBlockEdit)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTriggerOfOneEdit)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoadDocument)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSqliteUpdate)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
