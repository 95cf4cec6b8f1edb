// What permanently deleting a large document writes: the blocks of the
// Markdown file named by ORVO_BENCH_MARKDOWN (parsed beforehand) imported
// through the import's block stream into a fresh durable store, moved to the
// trash, the write-ahead log emptied; then, timed, the purge
// (store.sync().purge_documents, one transaction) and the checkpoint that
// follows its commit. Every byte the store writes goes through a counting
// VFS below the store's own, so the figures split into the write-ahead log,
// the database file (the checkpoint) and the statement journals spilled into
// the data folder. "purged_MiB" is what the document held in the file (the
// pages the purge freed). Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/bench_markdown.h"
#include "bench/bench_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/sync/sync_store.h"

namespace {

using namespace orvo;

// ---- a VFS that counts the bytes written, by kind of file ---------------

enum class FileKind : int { Database, Wal, StatementJournal, Other };

// Totals are indexed by the value of FileKind and run on from the first write of the process
// without a reset, so a cost is the difference between two snapshots.
std::array<std::int64_t, 4> g_written{};
sqlite3_vfs* g_base = nullptr;
// Filled in at registration. Open files point to this one table, so it has to outlive them.
sqlite3_io_methods g_methods{};

// SQLite allocates one block per open file and knows only its sqlite3_file part, so base has to
// stay the first member. The wrapped VFS's own file object lies directly behind the struct in the
// same block: with 8-byte pointers the struct takes 16 bytes and the inner object starts at byte
// 16.
struct CountedFile {
  sqlite3_file base;
  FileKind kind;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// The cast is unchecked, so it holds only for files opened through c_open.
CountedFile* counted(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return counted(file)->real(); }

// The block belongs to SQLite, so nothing is freed here. An inner file without methods has nothing
// to close.
int c_close(sqlite3_file* f) { return real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK; }
int c_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), out, n, at);
}
// Counts the bytes requested, before the write is passed on, so a failed write counts too. A page
// written twice counts twice: the figure is write traffic, not file growth.
int c_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  g_written[static_cast<int>(counted(f)->kind)] += n;
  return real(f)->pMethods->xWrite(real(f), in, n, at);
}
int c_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int c_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int c_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int c_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int c_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int c_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int c_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int c_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int c_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
// The index of the write-ahead log is shared memory, changed in place through this mapping, so its
// updates do not pass through c_write and appear in no figure.
int c_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int c_shm_lock(sqlite3_file* f, int at, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), at, n, flags);
}
void c_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int c_shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int c_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int c_unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), at, page);
}

// SQLite calls xClose on a file whose pMethods is set, even after a failed open. The pointer is
// therefore cleared first and set only once the inner open has succeeded.
int c_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  CountedFile* f = counted(file);
  f->base.pMethods = nullptr;
  // Each open carries one file-type flag. Rollback journals and temporary databases match none of
  // the three tested here and are counted as Other.
  f->kind = (flags & SQLITE_OPEN_MAIN_DB)      ? FileKind::Database
            : (flags & SQLITE_OPEN_WAL)        ? FileKind::Wal
            : (flags & SQLITE_OPEN_SUBJOURNAL) ? FileKind::StatementJournal
                                               : FileKind::Other;
  const int rc = g_base->xOpen(g_base, name, f->real(), flags, out_flags);
  if (rc == SQLITE_OK) f->base.pMethods = &g_methods;
  return rc;
}

// Registered as the default once, before any store opens, so that each
// store folder's VFS (which forwards to the default) writes through it.
void register_counting_vfs() {
  // SQLite keeps the pointer it is given, so the VFS object has to be static.
  static sqlite3_vfs vfs = [] {
    // This lookup has to come before the registration: afterwards the default would be the
    // counting VFS itself, and c_open would call itself without end.
    g_base = sqlite3_vfs_find(nullptr);
    // The values are positional, in the order sqlite3_io_methods declares them. Version 3 lets
    // SQLite call the shared-memory and fetch methods, which forward without a null check, so the
    // base's files must provide them.
    g_methods =
        sqlite3_io_methods{3,          c_close,       c_read,      c_write,   c_truncate, c_sync,   c_size,
                           c_lock,     c_unlock,      c_reserved,  c_control, c_sector,   c_device, c_shm_map,
                           c_shm_lock, c_shm_barrier, c_shm_unmap, c_fetch,   c_unfetch};
    // Copying keeps the base's path limit and its other functions, such as delete and access; of
    // the functions only xOpen is replaced.
    sqlite3_vfs made = *g_base;
    made.zName = "orvo-bench-counting";
    made.pNext = nullptr;
    // Room for both parts of the block: a 16-byte wrapper over a base that needs 120 bytes asks
    // SQLite for 136.
    made.szOsFile = static_cast<int>(sizeof(CountedFile)) + g_base->szOsFile;
    made.xOpen = c_open;
    return made;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
  if (!registered) std::abort();
}

// ---- the document -------------------------------------------------------

std::int64_t pragma(storage::Database& db, const char* sql) {
  auto query = db.prepare(sql);
  if (!query || !query->step().value_or(false)) std::abort();
  return query->column_int64(0).value_or(0);
}

// Each iteration builds its own store, since a purge can be measured only once per imported
// document. The set-up and the reading of the counters run with the clock paused.
void BM_PurgeOfALargeImport(benchmark::State& state) {
  register_counting_vfs();
  std::string error;
  const auto& blocks = bench::markdown_file_blocks(error);
  if (!blocks) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    bench::BenchStore bench(1);
    storage::ProfileStore& store = bench.store();
    auto imported = store.notebooks().import_block_stream(
        store.bootstrap_state().workspace_id, "Imported", std::nullopt,
        [&](const core::model::Document&,
            const storage::NotebookStore::AppendBlock& append) -> storage::StorageResult<void> {
          for (const core::model::Block& block : *blocks) TRY(append(block));
          return {};
        });
    if (!imported || !store.documents().delete_documents({imported->id})) std::abort();
    storage::Database& own = bench.own_connection();
    // Copies the logged pages into the database file and cuts the log to zero length. Without it,
    // the import's pages would still be waiting in the log and could be charged to the purge's
    // checkpoint.
    if (!own.execute("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
    const std::int64_t page = pragma(own, "PRAGMA page_size");
    const std::int64_t free_before = pragma(own, "PRAGMA freelist_count");
    const std::int64_t store_pages = pragma(own, "PRAGMA page_count");
    // A copy taken after the set-up, so the import's own writes drop out of the differences below.
    const auto written_before = g_written;
    state.ResumeTiming();

    auto purged = store.sync().purge_documents({imported->id});

    state.PauseTiming();
    if (!purged) {
      state.SkipWithError(purged.error().message().c_str());
      break;
    }
    const double mib = 1024.0 * 1024.0;
    // The growth of the free list, in bytes: 2,560 more free pages of 4,096 bytes make 10 MiB.
    const double freed =
        static_cast<double>((pragma(own, "PRAGMA freelist_count") - free_before) * page) / mib;
    std::array<double, 4> written{};
    double total = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
      written[i] = static_cast<double>(g_written[i] - written_before[i]) / mib;
      total += written[i];
    }
    state.counters["store_MiB"] = static_cast<double>(store_pages * page) / mib;
    state.counters["purged_MiB"] = freed;
    state.counters["written_MiB"] = total;
    // Includes the log's own overhead: a 4,096-byte page is logged as a frame with a 24-byte
    // header, 4,120 bytes in all.
    state.counters["wal_MiB"] = written[static_cast<int>(FileKind::Wal)];
    state.counters["db_MiB"] = written[static_cast<int>(FileKind::Database)];
    state.counters["stmt_journal_MiB"] = written[static_cast<int>(FileKind::StatementJournal)];
    state.counters["other_MiB"] = written[static_cast<int>(FileKind::Other)];
    // 30 MiB written for 10 MiB freed gives 3. When no page was freed the ratio is reported as 0
    // instead of dividing by zero.
    state.counters["written_per_purged_MiB"] = freed > 0 ? total / freed : 0;
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(blocks->size());
}
// One iteration, as each needs a whole import first. Wall time is reported because waiting for the
// disk does not show in CPU time.
BENCHMARK(BM_PurgeOfALargeImport)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
