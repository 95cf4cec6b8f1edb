// Cost of one single-block edit through the store's write path, by document
// size, beside a bare one-row SQLite UPDATE on the same file and connection
// settings (WAL, synchronous NORMAL), and beside a full rewrite of the
// document's block rows (not at 10,000 blocks: over a minute per edit).
// Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/id/new_id.h"
#include "core/patch/change_set.h"
#include "storage/profile_database.h"
#include "storage/profile_store/profile_store.h"
#include "storage/repository/document_rows.h"

namespace {

using namespace orvo;

class BenchStore {
 public:
  explicit BenchStore(std::size_t blocks) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
    auto store = storage::ProfileStore::open_durable(m_dir / "workspace.sqlite3",
                                                     storage::RecoverInterruptedWork::Yes);
    if (!store) std::abort();
    m_store.emplace(std::move(*store));
    core::model::Blocks list;
    for (std::size_t i = 0; i < blocks; ++i) {
      core::model::BlockContent content;
      content.content = "paragraph " + std::to_string(i) + " with some ordinary text in it";
      list.push_back(*core::model::Block::create(std::move(content)));
    }
    m_document =
        core::model::Document::create(m_store->bootstrap_state().workspace_id, "Bench", std::move(list));
    if (!m_store->documents().write_document(m_document)) std::abort();
  }
  ~BenchStore() {
    m_own.reset();
    m_store.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  storage::ProfileStore& store() { return *m_store; }
  std::filesystem::path path() const { return m_dir / "workspace.sqlite3"; }
  // A second connection to the store's file with the profile settings (WAL,
  // synchronous NORMAL, busy timeout), for the baselines below: measuring the
  // row writes without the store's own code is their point, and the store
  // hands its connection to nobody outside storage/.
  storage::Database& own_connection() {
    if (!m_own) {
      auto opened = storage::open_profile_database(path());
      if (!opened) std::abort();
      m_own.emplace(std::move(opened->database));
    }
    return *m_own;
  }
  core::model::Document& document() { return m_document; }

  core::patch::ChangeSet edit(std::size_t index, std::int64_t serial) {
    const core::model::Block& block = m_document.blocks[index];
    core::model::BlockContent replacement;
    replacement.content = "edited text number " + std::to_string(serial);
    core::patch::ChangeSet change;
    change.id = core::new_id();
    change.workspace_id = m_document.workspace_id;
    change.document_id = m_document.id;
    change.device_id = m_store->bootstrap_state().device_id;
    change.base_revision = m_document.revision;
    change.operations = {core::patch::ReplaceBlock{block.id, block.content_hash, std::move(replacement)}};
    change.created_at = core::Timestamp::now();
    return change;
  }

 private:
  std::filesystem::path m_dir;
  std::optional<storage::ProfileStore> m_store;
  std::optional<storage::Database> m_own;
  core::model::Document m_document;
};

// One single-block edit through apply_change: load, checks, patch engine,
// block writes, change-log row, commit.
void BM_ApplySingleBlockEdit(benchmark::State& state) {
  BenchStore bench(static_cast<std::size_t>(state.range(0)));
  std::int64_t serial = 0;
  for (auto _ : state) {
    const std::size_t index = static_cast<std::size_t>(serial * 7919) % bench.document().blocks.size();
    auto outcome = bench.store().change_log().apply_change(bench.edit(index, serial++));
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
BENCHMARK(BM_BareSqliteUpdate)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
